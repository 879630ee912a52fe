// serve's basic authentication, as the Prometheus exporter toolkit keeps it:
// a user and password that matched once are remembered, so a scrape with the
// right password costs no hash after its first; and at most one hash is
// computed at a time: a request that finds the check busy is refused at once
// (401), never queued behind it. So a flood of wrong passwords costs serve
// one core at most and never delays a scrape whose password is known good.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace sensortool {

class BasicAuth
{
public:
    // Whether a password matches a hash (bcrypt's, unless a test gives another).
    using Matches = std::function<bool(const std::string &password, const std::string &hash)>;
    // `users`: name to hash, at least one.
    explicit BasicAuth(std::map<std::string, std::string> users, Matches matches = {});

    // Whether the pair is let in. Called from several of the HTTP server's
    // workers at once.
    bool allows(const std::string &user, const std::string &password);

    // Pairs remembered at the most; past that the memory starts afresh.
    static constexpr std::size_t kMostRemembered = 64;

private:
    const std::map<std::string, std::string> m_users;
    const Matches m_matches;
    std::mutex m_lock; // guards m_remembered
    // user, hash and password of each pair that matched, as the toolkit's cache keys them
    std::set<std::string> m_remembered;
    std::atomic<bool> m_hashing {false};
};

} // namespace sensortool
