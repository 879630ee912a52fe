#include "sinks/prometheus/basicauth.h"

#include "sinks/prometheus/passwordhash.h"

namespace sensortool {

BasicAuth::BasicAuth(std::map<std::string, std::string> users, Matches matches)
    : m_users(std::move(users))
    , m_matches(matches ? std::move(matches) : Matches(bcryptMatches))
{ }

bool BasicAuth::allows(const std::string &user, const std::string &password)
{
    const auto found = m_users.find(user);
    const bool known = found != m_users.end();
    // An unknown name is hashed against the first user's hash, so the time
    // tells nothing of which names there are.
    const std::string &hash = known ? found->second : m_users.begin()->second;
    std::string key = user;
    key.append(1, '\0').append(hash).append(1, '\0').append(password);
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        if (m_remembered.count(key))
            return true;
    }
    bool idle = false;
    if (!m_hashing.compare_exchange_strong(idle, true))
        return false; // busy: refused at once
    const bool matches = m_matches(password, hash);
    m_hashing = false;
    if (!known || !matches)
        return false;
    const std::lock_guard<std::mutex> hold(m_lock);
    if (m_remembered.size() >= kMostRemembered)
        m_remembered.clear();
    m_remembered.insert(std::move(key));
    return true;
}

} // namespace sensortool
