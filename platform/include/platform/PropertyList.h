#pragma once

#include <map>
#include <string>

// Property lists (XML or binary) read in process, standing in for the system's printer.
namespace platform {

// The text `plutil -p` prints for the file: "{", one line per entry of the root dictionary in key
// order (`  "key" => "value"`, nested containers indented), "}". Empty when the file cannot be
// read or parsed.
std::string printPropertyList(const std::string& path);

// The string values of the root dictionary; empty when the file cannot be read or parsed.
std::map<std::string, std::string> readPropertyListStrings(const std::string& path);

} // namespace platform
