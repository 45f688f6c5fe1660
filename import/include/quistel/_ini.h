// Readers of one key of an INI file (Boost.PropertyTree's INI dialect).
//
// A file that cannot be opened or does not parse gives the default. A file
// that parses but lacks the section or the key raises
// boost::property_tree::ptree_bad_path; an integer key whose value is not a
// decimal int raises boost::property_tree::ptree_bad_data. Each call opens
// and parses the file anew.
#pragma once

#include <cctype>
#include <string>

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
}  // namespace detail_ini

// The key's value, lower-cased byte by byte, or the default (as given).
inline std::string get_lwr_string_from_ini_file(const char* key, const char* default_value, const char* section,
                                                const char* path) {
    boost::property_tree::ptree tree;
    if (!detail_ini::read_ini_file(path, tree)) return default_value;
    std::string text = tree.get_child(detail_ini::key_path(section, key)).get_value<std::string>();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The key's value as a decimal int (optionally signed), or the default.
inline int get_integer_from_ini_file(const char* key, int default_value, const char* section, const char* path) {
    boost::property_tree::ptree tree;
    if (!detail_ini::read_ini_file(path, tree)) return default_value;
    return tree.get_child(detail_ini::key_path(section, key)).get_value<int>();
}

}  // namespace Quistel
