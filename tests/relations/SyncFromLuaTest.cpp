// Relation specs attached from a script: cpp:createRelationSpecParam binds a spec row to a free
// slot of the state's sync, and the state's notifications keep the derived rows up to date.
#include <gtest/gtest.h>

#include "lua/LuaTestSupport.h"

namespace {

class SyncFromLuaTest : public luatest::LuaConnectionTest {
protected:
    void SetUp() override {
        LuaConnectionTest::SetUp();
        fIn = Model::findOrCreateFloat(fStore, "In", 0.0f);
        fOut = Model::findOrCreateFloat(fStore, "Out", 0.0f);
    }
    int32_t fIn = -1;
    int32_t fOut = -1;
};

}  // namespace

TEST_F(SyncFromLuaTest, AnAttachedSpecKeepsItsOutputUpToDate) {
    run("cpp:create('Spec', string.format('c %X %X ', cpp:nameToId('In'), cpp:nameToId('Out')))\n"
        "cpp:createRelationSpecParam(cpp:nameToId('Spec'))");
    fStore->setFloat(fIn, 5.0f);
    fLua->sendNotifications(0.0f, true);
    EXPECT_EQ(fStore->getFloat(fOut), 5.0f);
    // flushModelSync runs the same sync from a script.
    fStore->setFloat(fIn, 7.0f);
    run("cpp:flushModelSync()");
    EXPECT_EQ(fStore->getFloat(fOut), 7.0f);
}

TEST_F(SyncFromLuaTest, BadCallsAndBadTextsFailInTheScript) {
    struct Case {
        const char* chunk;
        const char* message;
    } cases[] = {
        {"cpp:createRelationSpecParam()", "createRelationSpecParam() Bad parameters!"},
        {"cpp:createRelationSpecParam('Spec')", "createRelationSpecParam() Bad parameters!"},
        {"cpp:createRelationSpecParam(1, 2)", "createRelationSpecParam() Bad parameters!"},
        {"cpp:createRelationSpecParam(99999)", "no such model row"},
        {"cpp:create('Cut', 'c 0 1')\n cpp:createRelationSpecParam(cpp:nameToId('Cut'))",
         "Expected space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        const std::string message = errorOf(c.chunk);
        EXPECT_NE(message.find("Error found when calling 'createRelationSpecParam': "),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // The state stays usable.
    EXPECT_EQ(run("return 1 + 1")[0].asNumber(), 2.0);
}

// The prelude's builders write texts that the compiler takes, and the rows follow.
TEST_F(SyncFromLuaTest, ThePreludesBuildersCompileAndKeepRowsUpToDate) {
    run("create('Src', 0)\n create('Copy', 0)\n create('Now', 0)\n create('Whole', 0)\n"
        "createSyncSpecParam('Spec')\n"
        "syncCommit('Spec', { syncCopy('Src', 'Copy'), syncCopy('Src', 'Now', true),\n"
        "                     syncQuantized('Src', 'Whole') })\n"
        "flushModelSync()");
    run("m.Src = 2.75");
    // The direct relation runs inside the write; the queued ones wait for the sync.
    EXPECT_EQ(fStore->getFloat(fStore->find("Now")), 2.75f);
    EXPECT_EQ(fStore->getFloat(fStore->find("Copy")), 0.0f);
    fLua->sendNotifications(0.0f, true);
    EXPECT_EQ(fStore->getFloat(fStore->find("Copy")), 2.75f);
    EXPECT_EQ(fStore->getFloat(fStore->find("Whole")), 3.0f);
    // A builder given a row that does not exist fails in the script.
    EXPECT_NE(errorOf("syncCommit('Spec', { syncCopy('Src', 'Nowhere') })"), "");
}
