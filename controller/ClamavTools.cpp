#include "controller/ClamavTools.h"

#include <cctype>

namespace pembrix {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct Word {
  size_t begin, end;  // [begin, end) in the command text
};

std::vector<Word> wordsOf(const std::string& text) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t begin = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > begin) words.push_back({begin, i});
  }
  return words;
}

std::string baseName(const std::string& word) {
  auto slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

// The option's value: the words after `first` up to the next word that begins with "-", as
// the lister printed them (a path may hold blanks). nullopt when there is none.
std::optional<std::string> valueFrom(const std::string& text, const std::vector<Word>& words,
                                     size_t first, std::string leading) {
  size_t last = first;
  while (last < words.size() && text[words[last].begin] != '-') ++last;
  std::string value = std::move(leading);
  if (last > first) {
    if (!value.empty()) value += text.substr(words[first - 1].end, words[first].begin - words[first - 1].end);
    value += text.substr(words[first].begin, words[last - 1].end - words[first].begin);
  }
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string ClamavTools::clamdIn(const std::string& folder) { return folder + "/sbin/clamd"; }
std::string ClamavTools::clamdConfIn(const std::string& folder) { return folder + "/etc/clamd.conf"; }
std::string ClamavTools::clamdscanIn(const std::string& folder) { return folder + "/bin/clamdscan"; }
std::string ClamavTools::freshclamIn(const std::string& folder) { return folder + "/bin/freshclam"; }

std::vector<std::string> ClamavTools::clamdArguments(const std::optional<std::string>& configFile) {
  if (!configFile) return {};
  return {"-c", *configFile};
}

std::vector<std::string> ClamavTools::clamdscanLeadingArguments(const ClamdscanOptions& options) {
  std::vector<std::string> arguments;
  if (!options.moveOption.empty()) arguments.push_back(options.moveOption);
  if (options.multiscan) arguments.push_back("--multiscan");
  if (options.configFile) arguments.push_back("--config-file=" + *options.configFile);
  if (options.fdpass) arguments.push_back("--fdpass");
  arguments.push_back("--stdout");
  return arguments;
}

std::vector<std::string> ClamavTools::clamdscanArguments(const std::vector<std::string>& leading,
                                                         const std::string& listFile) {
  std::vector<std::string> arguments = leading;
  arguments.push_back("--file-list=" + listFile);
  return arguments;
}

std::vector<std::string> ClamavTools::clamdscanArgumentsForOneFile(const std::vector<std::string>& leading,
                                                                   const std::string& absolutePath) {
  std::vector<std::string> arguments = leading;
  arguments.push_back(absolutePath);
  return arguments;
}

std::vector<std::string> ClamavTools::freshclamArguments(const std::optional<std::string>& logOption) {
  if (!logOption) return {};
  return {*logOption};
}

std::vector<std::string> ClamavTools::processListerArguments() { return {"-axww", "-o", "pid,command"}; }

std::optional<ClamavTools::ClamdListing> ClamavTools::parseClamdListingLine(const std::string& line) {
  if (line.find("clamd") == std::string::npos || line.find("grep") != std::string::npos) {
    return std::nullopt;
  }
  ClamdListing listing;
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  size_t digits = start;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  if (digits > start && (digits == line.size() || isBlank(line[digits]))) {
    listing.pid = std::stoi(line.substr(start, digits - start));
    start = digits;
  }
  std::string text = line.substr(start);
  while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.pop_back();
  auto words = wordsOf(text);

  // The daemon is the first word naming clamd; a clamdscan, clamd.conf or "[clamd]" is not.
  size_t daemon = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    if (baseName(text.substr(words[i].begin, words[i].end - words[i].begin)) == "clamd") {
      daemon = i;
      break;
    }
  }
  if (daemon == words.size()) return std::nullopt;
  // "…/My ClamAV/sbin/clamd": a word with an inner "/" continues a path that held blanks.
  size_t first = daemon;
  char lead = text[words[daemon].begin];
  if (lead != '/' && text.substr(words[daemon].begin, words[daemon].end - words[daemon].begin).find('/') !=
                         std::string::npos) {
    for (size_t i = daemon; i-- > 0;) {
      if (text[words[i].begin] == '/') {
        first = i;
        break;
      }
    }
  }
  listing.executable = text.substr(words[first].begin, words[daemon].end - words[first].begin);

  static const std::string kLongOption = "--config-file";
  for (size_t i = daemon + 1; i < words.size(); ++i) {
    std::string word = text.substr(words[i].begin, words[i].end - words[i].begin);
    if (word == "-c") {
      listing.configFile = valueFrom(text, words, i + 1, "");
      continue;
    }
    std::string name = word.substr(0, word.find('='));
    // Unique abbreviations of the long option ("--config=") are accepted as clamd accepts them.
    if (name.size() >= 8 && kLongOption.compare(0, name.size(), name) == 0) {
      bool withEquals = name.size() < word.size();
      listing.configFile = valueFrom(text, words, i + 1, withEquals ? word.substr(name.size() + 1) : "");
    }
  }
  return listing;
}

}  // namespace pembrix
