/*
 * Parses the small subset of YAML that the web configuration needs, one line at a time and without
 * nesting beyond a section and its settings. An unindented line picks the section, and the
 * indented lines after it are stored under that section, so the order of lines matters. The first
 * line that does not fit ends the parse with its number in the error. The rule that spans lines, a
 * certificate together with its key, is checked after the last one.
 */
#include "client/webconfig.h"

#include <filesystem>
#include <sstream>

namespace sensortool {

namespace {

// The carriage return is trimmed with the blanks, so a file with CRLF line ends parses like one
// with LF. Text of blanks alone gives an empty string.
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A scalar as YAML writes one: plain, or in single or double quotes.
bool scalar(std::string text, std::string &value)
{
    text = trimmed(text);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'')) {
        // A quoted value must end in the quote it began with. What lies between is taken
        // literally: no escapes are processed, and a " #" inside stays part of the value.
        if (text.back() != text.front())
            return false;
        value = text.substr(1, text.size() - 2);
        return true;
    }
    // A comment after a plain value.
    if (const auto hash = text.find(" #"); hash != std::string::npos)
        text = trimmed(text.substr(0, hash));
    // Here "a.crt # live" has become "a.crt", while "a#b" is whole, since a comment needs a blank
    // before its hash.
    value = text;
    return true;
}

} // namespace

bool parseWebConfig(
    const std::string &text, const std::string &folder, WebConfig &config, std::string &error)
{
    // The result starts empty whatever the caller passed in. After a failure it still holds the
    // settings of the lines before the bad one, so use it only when true is returned.
    config = WebConfig {};
    std::istringstream in(text);
    std::string line;
    std::string section;
    int number = 0;
    const auto fail = [&](const std::string &why) {
        error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    // An absolute name, or any name when no folder is given, is kept as written; otherwise
    // "serve.key" with folder "conf" becomes the path of serve.key inside conf.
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
        // Looked up in the raw line, because trimming has removed the indentation from content. A
        // line that is not blank has at least one character, so line[0] exists.
        const bool indented = line[0] == ' ' || line[0] == '\t';
        // The first colon divides name from value, so a value may hold further colons, as a path
        // with a drive letter does.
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
            section = key;
            continue;
        }
        if (section.empty())
            return fail("an indented setting outside tls_server_config or basic_auth_users");
        if (value.empty())
            return fail(key + " has no value");
        if (section == "basic_auth_users") {
            // Tests the form of a hash, its prefix and length, so that a password typed in plain
            // is refused here. The message names the user but does not repeat the value.
            if (value.rfind("$2", 0) != 0 || value.size() != 60)
                return fail("the password of " + key
                    + " must be a bcrypt hash ($2y$10$..., 60 characters), never the password "
                      "itself");
            // A user listed twice keeps the later hash.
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
    // True when exactly one of the two is set. Neither is fine, as in a file with users alone. The
    // error carries the number of the last line read, since the lack belongs to no single line.
    if (config.certFile.empty() != config.keyFile.empty())
        return fail("tls_server_config needs both cert_file and key_file");
    return true;
}

} // namespace sensortool
