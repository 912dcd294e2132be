#pragma once
// The user's account login as the store keeps it.
#include <string>

struct cUserCredentials {
    std::string userId;
    std::string token;
};

inline bool operator==(const cUserCredentials& a, const cUserCredentials& b) {
    return a.userId == b.userId && a.token == b.token;
}
