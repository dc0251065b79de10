#include "apps/cli/config_file.h"

#include <toml++/toml.h>

#include <iterator>
#include <sstream>

namespace qel::cli {

namespace {

const char* KindName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number with a fraction";
    case toml::node_type::boolean: return "true or false";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
  }
}

}  // namespace

std::vector<CLI::ConfigItem> TomlConfig::from_config(std::istream& input) const {
  std::string file = "--config file";
  if (const auto* option = FApp.get_config_ptr(); option != nullptr && !option->results().empty())
    file = option->results().back();
  const auto fail = [&file](std::size_t line, const std::string& reason) -> CLI::ConfigError {
    return CLI::ConfigError(file + " line " + std::to_string(line) + ": " + reason);
  };
  const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  toml::table table;
  try {
    table = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    throw fail(e.source().begin.line, "not valid TOML: " + std::string(e.description()));
  }

  std::vector<CLI::ConfigItem> items;
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    const std::size_t line = node.source().begin.line;
    const CLI::Option* option = FApp.get_option_no_throw("--" + name);
    if (option == nullptr) option = FApp.get_option_no_throw(name);
    if (option == nullptr || name == "help" || name == "config")
      throw fail(line, "unknown setting '" + name + "' in the --config file");
    // The binding named in its own variable: older clang cannot capture a structured binding.
    const auto wrong = [&, &value = node](const char* wanted) {
      return fail(line, name + " takes " + wanted + ", not " + KindName(value));
    };
    CLI::ConfigItem item;
    item.name = name;
    const std::string type = option->get_type_name();
    if (option->get_expected_max() == 0) {
      const auto* flag = node.as_boolean();
      if (flag == nullptr) throw wrong("true or false");
      item.inputs.push_back(flag->get() ? "true" : "false");
    } else if (type.rfind("INT", 0) == 0 || type.rfind("UINT", 0) == 0) {
      const auto* number = node.as_integer();
      if (number == nullptr) throw wrong("an integer");
      item.inputs.push_back(std::to_string(number->get()));
    } else if (const auto* list = node.as_array()) {
      if (option->get_expected_max() <= 1) throw wrong("one value");
      for (const auto& element : *list) {
        const auto* value = element.as_string();
        if (value == nullptr) throw fail(element.source().begin.line, name + " takes an array of strings");
        item.inputs.push_back(value->get());
      }
    } else if (const auto* value = node.as_string()) {
      item.inputs.push_back(value->get());
    } else if (const auto* number = node.as_integer()) {
      item.inputs.push_back(std::to_string(number->get()));
    } else {
      throw wrong(option->get_expected_max() > 1 ? "a string or an array of strings" : "a string");
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace qel::cli
