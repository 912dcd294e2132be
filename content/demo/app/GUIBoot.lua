-- The demo drum instrument's window script: loads the sample stacks of the app domain, where
-- the kit's pack lies.
cpp:proc("scanAndManageSamples", {"app"})
