/*
 * Reads the web configuration, a small part of YAML, line by line without a YAML library. An
 * unindented name opens a section and the indented NAME: VALUE lines below it fill that section,
 * so the section last opened decides how a line is understood. Password hashes are checked for
 * form and cost as they are read, and certificate and key names are resolved against the given
 * folder. The first problem ends the parse with false and a message.
 */
#include "sinks/prometheus/webconfig.h"

#include <cctype>
#include <filesystem>
#include <sstream>

namespace sensortool {

namespace {

std::string trimmed(const std::string &text)
{
    // The carriage return is stripped too: getline leaves it on lines that end in CR LF.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A scalar as YAML writes one: plain, or in single or double quotes.
bool scalar(std::string text, std::string &value)
{
    // Quotes come off and what stands between them is taken as it is, with no escapes decoded.
    text = trimmed(text);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'')) {
        if (text.back() != text.front())
            return false;
        value = text.substr(1, text.size() - 2);
        return true;
    }
    // A comment after a plain value.
    if (const auto hash = text.find(" #"); hash != std::string::npos)
        text = trimmed(text.substr(0, hash));
    // Only a # after a space starts a comment: a#b stays whole, a #b becomes a.
    value = text;
    return true;
}

// What is wrong with a bcrypt hash; empty when nothing, with its cost.
std::string hashProblem(const std::string &hash, int &cost)
{
    // The messages give the rule or a single character and do not repeat the hash, so an error
    // shown or logged does not carry it.
    const std::string expected = "must be a bcrypt hash ($2y$10$ and 53 characters of ./A-Za-z0-9, "
                                 "60 in all), never the password itself";
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$')
        return expected;
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y')
        return "is a $2" + std::string(1, hash[2])
            + "$ hash, which bcrypt does not check ($2a$, $2b$ or $2y$)";
    if (!std::isdigit(static_cast<unsigned char>(hash[4]))
        || !std::isdigit(static_cast<unsigned char>(hash[5])))
        return expected;
    // Set before the range check, so the caller can rely on it only when the returned text is
    // empty.
    cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > kMostBcryptCost)
        return "has cost " + std::to_string(cost) + ": serve takes 4 to "
            + std::to_string(kMostBcryptCost)
            + " (each wrong password costs a whole hash of CPU; 10 to 12 is usual)";
    for (std::size_t i = 7; i < hash.size(); ++i) {
        // The character functions are undefined for negative values, which a plain char may hold
        // for bytes above 127; hence the cast.
        const unsigned char c = static_cast<unsigned char>(hash[i]);
        if (!std::isalnum(c) && c != '.' && c != '/')
            return "has " + std::string(1, char(c))
                + " in its salt or hash, which bcrypt never writes";
    }
    return {};
}

} // namespace

bool parseWebConfig(
    const std::string &text, const std::string &folder, WebConfig &config, std::string &error)
{
    // The file's own settings start afresh; what the command line set
    // (--listen-allow) and the notes said so far are kept, the file's added.
    config.users.clear();
    config.certFile.clear();
    config.keyFile.clear();
    std::istringstream in(text);
    std::string line;
    std::string section;
    int number = 0;
    // Used as the return value itself, so a failure sets the message and leaves at once. Settings
    // read before that line stay in config, so a caller should not use it after false.
    const auto fail = [&](const std::string &why) {
        error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    // A relative name is joined to the folder: tls/cert.pem in /etc/serve becomes
    // /etc/serve/tls/cert.pem. Absolute names, or an empty folder, leave it as written. Both are
    // read as UTF-8.
    const auto inFolder = [&folder](const std::string &name) {
        const std::filesystem::path path = std::filesystem::u8path(name);
        return path.is_absolute() || folder.empty()
            ? name
            : (std::filesystem::u8path(folder) / path).u8string();
    };
    while (std::getline(in, line)) {
        ++number;
        const std::string content = trimmed(line);
        if (content.empty() || content[0] == '#' || content == "---")
            continue;
        // content is not empty here, so line[0] exists. The depth is not compared: one space or
        // tab is enough to put a line under the open section.
        const bool indented = line[0] == ' ' || line[0] == '\t';
        // The first colon splits the line and later ones stay in the value, so cert_file:
        // C:/tls/a.pem keeps its drive letter.
        const auto colon = content.find(':');
        if (colon == std::string::npos || colon == 0)
            return fail("expected NAME: VALUE");
        std::string key;
        if (!scalar(content.substr(0, colon), key))
            return fail("a quote is not closed");
        std::string value;
        if (!scalar(content.substr(colon + 1), value))
            return fail("a quote is not closed");
        if (!indented) {
            if (!value.empty())
                return fail(key + " takes the settings below it, indented");
            if (key != "tls_server_config" && key != "basic_auth_users")
                return fail(key
                    + " is not taken here (only tls_server_config with cert_file and key_file, "
                      "and basic_auth_users)");
            // Stays in force until the next unindented name.
            section = key;
            continue;
        }
        if (section.empty())
            return fail("an indented setting outside tls_server_config or basic_auth_users");
        if (value.empty())
            return fail(key + " has no value");
        if (section == "basic_auth_users") {
            int cost = 0;
            if (const std::string problem = hashProblem(value, cost); !problem.empty())
                return fail("the password of " + key + " " + problem);
            // Each step of cost doubles the rounds, which is why 13 is given as half a second and
            // the next as a whole one. This only adds a note; the hash is still taken.
            if (cost > kUsualBcryptCost)
                config.notes.push_back("line " + std::to_string(number) + ": the hash of " + key
                    + " has cost " + std::to_string(cost) + ", above the usual 10 to 12: each "
                    + "password checked costs " + (cost == 13 ? "half a second" : "a second")
                    + " of CPU, one at a time");
            // A name given twice keeps the later hash.
            config.users[key] = value;
        } else if (key == "cert_file") {
            config.certFile = inFolder(value);
        } else if (key == "key_file") {
            config.keyFile = inFolder(value);
        } else {
            return fail(
                "tls_server_config." + key + " is not taken here (only cert_file and key_file)");
        }
    }
    // Either both are given or neither. This can be known only at the end, so the line number in
    // the message is that of the last line read.
    if (config.certFile.empty() != config.keyFile.empty())
        return fail("tls_server_config needs both cert_file and key_file");
    if (config.users.empty() && !config.tls()) {
        // Set without fail, and so without a line number: the message concerns the file as a
        // whole.
        error = "gives neither basic_auth_users nor tls_server_config, so /metrics would be "
                "served open: give users or TLS, or leave --web-config out";
        return false;
    }
    return true;
}

} // namespace sensortool
