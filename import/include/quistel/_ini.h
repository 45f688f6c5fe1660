// Readers of one key of an INI file (Boost.PropertyTree's INI dialect).
//
// A file that cannot be opened or does not parse gives the default. A file
// that parses but lacks the section or the key raises
// boost::property_tree::ptree_bad_path (its path: "SECTION.KEY"); an integer
// key whose value is not a decimal int raises
// boost::property_tree::ptree_bad_data (its data: the value's text). Their
// what() names the file as given and as found from the current directory,
// the section, the key and what was expected, so that a user can mend the
// file from the message alone. Each call opens and parses the file anew.
#pragma once

#include <cctype>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

// GCC's optimiser reports a false "maybe uninitialized" inside Boost's
// optional when it inlines the integer conversion.
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic pop
#endif

namespace Quistel {

namespace detail_ini {
// False when the file cannot be opened or parsed.
inline bool read_ini_file(const char* path, boost::property_tree::ptree& tree) {
    try {
        boost::property_tree::ini_parser::read_ini(path, tree);
        return true;
    } catch (const boost::property_tree::ini_parser_error&) {
        return false;
    }
}

inline std::string key_path(const char* section, const char* key) {
    return std::string(section) + '.' + key;
}

// The file as given and, for a relative path, as found from the current
// directory, which is where a user looks when the program ran elsewhere.
inline std::string file_named(const char* path) {
    std::string text = path;
    std::error_code ignored;
    const std::filesystem::path given(path);
    if (given.is_relative()) {
        const std::filesystem::path found = std::filesystem::absolute(given, ignored).lexically_normal();
        if (!found.empty()) text += " (" + found.string() + ")";
    }
    return text;
}

// What a user needs besides the file's name: a file that is read must hold
// every key asked for, and without the file the defaults hold.
constexpr const char* c_every_key = "a file that parses must hold every key; without the file the defaults hold";

// The node of the key; a missing section or key raises the path error with
// the path get_child would have raised it with, which it appends to the
// message: "... No such node (SECTION.KEY)".
inline const boost::property_tree::ptree& key_node(const boost::property_tree::ptree& tree, const char* section,
                                                   const char* key, const char* path) {
    const std::string where = key_path(section, key);
    if (const auto node = tree.get_child_optional(where)) return *node;
    const std::string line = std::string(key) + "=VALUE";
    const std::string what =
        tree.get_child_optional(section)
            ? std::string("no key ") + key + " in section [" + section + "]; expected a line " + line + " under it"
            : std::string("no section [") + section + "]; expected it, with a line " + line + " under it";
    throw boost::property_tree::ptree_bad_path(
        "configuration file " + file_named(path) + ": " + what + " (" + c_every_key + "). No such node",
        boost::property_tree::ptree::path_type(where));
}
}  // namespace detail_ini

// The key's value, lower-cased byte by byte, or the default (as given).
inline std::string get_lwr_string_from_ini_file(const char* key, const char* default_value, const char* section,
                                                const char* path) {
    boost::property_tree::ptree tree;
    if (!detail_ini::read_ini_file(path, tree)) return default_value;
    std::string text = detail_ini::key_node(tree, section, key, path).get_value<std::string>();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The key's value as a decimal int (optionally signed), or the default.
inline int get_integer_from_ini_file(const char* key, int default_value, const char* section, const char* path) {
    boost::property_tree::ptree tree;
    if (!detail_ini::read_ini_file(path, tree)) return default_value;
    const boost::property_tree::ptree& node = detail_ini::key_node(tree, section, key, path);
    if (const auto value = node.get_value_optional<int>()) return *value;
    throw boost::property_tree::ptree_bad_data("configuration file " + detail_ini::file_named(path) + ": the key " +
                                                   key + " in section [" + section + "] holds \"" + node.data() +
                                                   "\"; expected a decimal integer, optionally signed, from " +
                                                   std::to_string(std::numeric_limits<int>::min()) + " to " +
                                                   std::to_string(std::numeric_limits<int>::max()),
                                               node.data());
}

}  // namespace Quistel
