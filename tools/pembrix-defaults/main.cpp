// SPDX-License-Identifier: GPL-2.0-or-later
// pembrix-defaults: reads, writes and deletes keys of a preference domain, one JSON document
// per domain in $XDG_CONFIG_HOME/pembrix/DOMAIN.json. Writes go through a temporary file and
// rename, mode 0600, so a reader never sees half a document.
#include "platform/Files.h"
#include "platform/linux/JsonPreferenceStore.h"
#include "pembrix/Version.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using pembrix::PrefValue;

// Two statuses let a script tell a problem with a file or key from a refused command line: reading
// a missing key ends with 1, `-int 4x` with 2.
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

const char* const kUsage = R"(Usage: pembrix-defaults read DOMAIN [KEY]
       pembrix-defaults write DOMAIN KEY [TYPE] VALUE...
       pembrix-defaults delete DOMAIN [KEY]
       pembrix-defaults --help | --version

Reads and changes the preference domains of PembrixVaktor (the agent's own domain
org.pembrix.Vaktor, which is searched first, and the companion's org.pembrix.Pembrix).
Each domain is the JSON document $XDG_CONFIG_HOME/pembrix/DOMAIN.json
(default ~/.config/pembrix/DOMAIN.json).

  read DOMAIN            print the whole document
  read DOMAIN KEY        print one value: a string as it is, anything else as JSON
  write DOMAIN KEY VALUE store VALUE as a string
  write DOMAIN KEY TYPE VALUE...
                         TYPE is one of
                           -string VALUE
                           -bool VALUE      true, false, yes, no, 1 or 0 (any capitals)
                           -int VALUE       a whole number
                           -float VALUE     a number
                           -array VALUE...  an array of strings (none: an empty array)
                           -json VALUE      any JSON value, e.g. an array of objects
  delete DOMAIN KEY      remove the key
  delete DOMAIN          remove the whole document

Exit status: 0 done; 1 the domain or key does not exist, or a document cannot be read or
written (a malformed document is never overwritten); 2 bad usage or a bad value.
)";

int usageError(const std::string& message) {
  std::cerr << "pembrix-defaults: " << message << "; try 'pembrix-defaults --help'\n";
  return kBadUsage;
}

// Leaves out the --help hint of usageError, as the command line itself was understood. Both write
// to stderr, which keeps stdout free for the values that read prints.
int failure(const std::string& message) {
  std::cerr << "pembrix-defaults: " << message << "\n";
  return kFailed;
}

// A domain names a file in the preferences folder, so it must stay a plain file name.
bool validDomain(const std::string& domain) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files. The size limit keeps
  // DOMAIN.json at 205 bytes or less, under the 255 that common Linux file systems allow for a
  // name.
  if (domain.empty() || domain[0] == '.' || domain.size() > 200) return false;
  // A '/' fails this test, so "a/b" cannot reach another folder. The loop variable is unsigned
  // because isalnum is undefined for the negative values a plain char may hold for bytes above
  // 127.
  for (unsigned char c : domain) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

// Works on its own copy, so parseValue can still quote the user's original spelling in its error
// message.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of a typed write; an error message when it does not parse.
std::optional<PrefValue> parseValue(const std::string& type, const std::vector<std::string>& values,
                                    std::string* error) {
  // Handled before the count check because an array takes any number of values: `-array a b` gives
  // two elements, and `-array` alone gives an empty array.
  if (type == "-array") return PrefValue(values);
  if (values.size() != 1) {
    *error = type + " takes exactly one value";
    return std::nullopt;
  }
  const std::string& text = values[0];
  if (type == "-string") return PrefValue(text);
  if (type == "-bool" || type == "-boolean") {
    std::string t = lower(text);
    if (t == "true" || t == "yes" || t == "1") return PrefValue(true);
    if (t == "false" || t == "no" || t == "0") return PrefValue(false);
    *error = "not a boolean: '" + text + "' (use true, false, yes, no, 1 or 0)";
    return std::nullopt;
  }
  if (type == "-int" || type == "-integer") {
    long long number = 0;
    // from_chars takes no leading space or '+' and stops at the first character that does not fit,
    // so the end must be compared too: "12x" yields 12 with `end` at the 'x' and is refused. A
    // number too large for long long is reported through `ec`.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      *error = "not a whole number: '" + text + "'";
      return std::nullopt;
    }
    return PrefValue(number);
  }
  if (type == "-float") {
    char* end = nullptr;
    // strtod reports a number out of range through errno and never clears it, so an older error
    // would otherwise be taken for one of this call. "1e999" is refused this way.
    errno = 0;
    double number = std::strtod(text.c_str(), &end);
    // `end` shows where parsing stopped, so "1.5x" is refused. The last test is true only for NaN,
    // which is unequal to itself.
    if (text.empty() || errno != 0 || *end != '\0' || number != number) {
      *error = "not a number: '" + text + "'";
      return std::nullopt;
    }
    return PrefValue(number);
  }
  if (type == "-json") {
    // A parse failure is turned into an ordinary usage error here, so the exception does not end
    // the program. A JSON string needs its own quotes inside the argument: abc alone is refused,
    // "abc" with the quotes is accepted.
    try {
      return PrefValue::parse(text);
    } catch (const std::exception& e) {
      *error = std::string("not valid JSON: ") + e.what();
      return std::nullopt;
    }
  }
  *error = "unknown type " + type + " (a string that begins with '-' is written with -string)";
  return std::nullopt;
}

// The domain's document, or a failure for one that is there but cannot be used.
std::optional<PrefValue> load(const std::string& path, int* status) {
  // A non-empty `error` is the only sign of failure looked at. `*status` is set only in that case,
  // so callers test the returned optional first and use the status only when it is empty.
  std::string error;
  PrefValue document = pembrix::JsonPreferenceStore::readDomain(path, &error);
  if (!error.empty()) {
    *status = failure(path + " " + error + "; it was left as it is");
    return std::nullopt;
  }
  return document;
}

// The folder is created first because the temporary file and the rename need it. The result is an
// exit status that main returns directly.
int store(const std::string& folder, const std::string& path, const PrefValue& document) {
  if (!pembrix::createDirectories(folder, 0700)) return failure("cannot create the folder " + folder);
  std::string error;
  if (!pembrix::writeFileAtomically(path, document.dump(2) + "\n", 0600, &error)) {
    return failure("cannot write " + path + ": " + error);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("a command is needed");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "--version" || args[0] == "-v") {
    std::cout << "pembrix-defaults " << PEMBRIX_VERSION << "\n";
    return 0;
  }
  if (args[0].size() > 1 && args[0][0] == '-') return usageError("unknown option '" + args[0] + "'");
  const std::string command = args[0];
  if (command != "read" && command != "write" && command != "delete") {
    return usageError("unknown command '" + command + "'");
  }
  if (args.size() < 2) return usageError(command + " needs a domain");
  const std::string domain = args[1];
  if (!validDomain(domain)) {
    return usageError("'" + domain + "' is not a domain name (letters, digits, '.', '-' and '_')");
  }
  const std::string folder = pembrix::preferencesFolder();
  const std::string path = folder + "/" + domain + ".json";
  int status = 0;

  if (command == "read") {
    if (args.size() > 3) return usageError("read takes a domain and at most one key");
    if (!pembrix::fileExists(path)) return failure("the domain " + domain + " does not exist");
    auto document = load(path, &status);
    if (!document) return status;
    if (args.size() == 2) {
      std::cout << document->dump(2) << "\n";
      return 0;
    }
    auto it = document->find(args[2]);
    if (it == document->end()) return failure("the key " + args[2] + " does not exist in the domain " + domain);
    std::cout << (it->is_string() ? it->get<std::string>() : it->dump(2)) << "\n";
    return 0;
  }

  if (command == "write") {
    if (args.size() < 4) return usageError("write needs a domain, a key and a value");
    const std::string key = args[2];
    PrefValue value;
    if (args[3].size() > 1 && args[3][0] == '-') {
      std::string error;
      auto parsed = parseValue(args[3], std::vector<std::string>(args.begin() + 4, args.end()), &error);
      if (!parsed) return usageError(error);
      value = std::move(*parsed);
    } else {
      if (args.size() != 4) return usageError("an untyped value is one string; use -array for several");
      value = args[3];
    }
    auto document = load(path, &status);
    if (!document) return status;
    (*document)[key] = std::move(value);
    return store(folder, path, *document);
  }

  // delete
  if (args.size() > 3) return usageError("delete takes a domain and at most one key");
  if (!pembrix::fileExists(path)) return failure("the domain " + domain + " does not exist");
  if (args.size() == 2) {
    if (!pembrix::removeFile(path)) return failure("cannot remove " + path);
    return 0;
  }
  auto document = load(path, &status);
  if (!document) return status;
  if (document->erase(args[2]) == 0) {
    return failure("the key " + args[2] + " does not exist in the domain " + domain);
  }
  return store(folder, path, *document);
}
