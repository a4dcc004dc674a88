// SPDX-License-Identifier: GPL-2.0-or-later
// dealWithOutput: the scan client's output, chunk by chunk, into the scan log; infections moved
// and told to the user by action mode (the client itself moves nothing); a lost daemon to a
// restart. One handler per run of the client, on the
// thread of the worker that runs it.
#pragma once

#include "platform/FileLeases.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "scanner/BatchSettings.h"
#include "scanner/ScanHost.h"
#include "text/LineSplitter.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pembrix {

// The client's form of an infection: path, colon, blank, signature name, " FOUND".
bool isInfectionLine(std::string_view line);
// The limit named by a "Heuristics.Limits.Exceeded.<Limit>" signature: the engine skipped part
// of the file, so it was not scanned whole. None for any other signature.
std::optional<std::string_view> exceededLimit(std::string_view signature);
// A line of the client's summary block (six characters or more).
bool isSummaryLine(std::string_view line);
// The client cannot reach its daemon at all (these lines name no file).
bool isLostDaemonLine(std::string_view line);

// The paths handed to one run of the client, each with what stood there when the worker took it
// (none when that could not be recorded: nothing there is then moved). A result line acts only
// for a listed path or a path below a listed folder; the client prints names raw, so any other
// path in its output may be text of a file name.
using ListedPaths = std::unordered_map<std::string, std::optional<PathIdentity>>;
// The text the scan log gives a line of the client that names no listed path.
inline constexpr std::string_view kClientSaid = "clamdscan said: ";

// What one run of the client told beyond the scan log.
struct ClientRunResult {
  // The listed paths, as the client printed them, that got a result of their own: OK, FOUND,
  // or an error about the file itself.
  std::unordered_set<std::string> answered;
  bool lostDaemon = false;         // a line said that clamd cannot be reached
  bool connectionTrouble = false;  // the file in flight got no reply, or the connection broke
  std::string moveSetupFailure;    // the client's line when it could not use its "--move=" folder
  std::string clientReason;        // the first line that is about no listed file, as shown
  // Listed files whose OK was withheld: they changed between the worker's look before the run
  // and their result.
  std::vector<std::string> changed;
};

// What a file was before the client ran, by its real path: an OK counts only for that version.
using VersionsBefore = std::unordered_map<std::string, FileVersion>;

class ScanOutputHandler {
 public:
  // Restarts the daemon unless this batch already has; answers whether it restarted now.
  using RestartDaemon = std::function<bool()>;

  // `listed`: the paths handed to this run; null: none, so no result line acts.
  ScanOutputHandler(ScanHost& host, const BatchSettings& settings, const ListedPaths* listed, RestartDaemon restart);

  // The client's output names a file as `shown` that really is `raw` (a path with a line feed,
  // scanned on its own, is shown escaped so that it stays one line).
  void setAlias(std::string shown, std::string raw);
  // What the listed files were before the run; null: no OK is checked.
  void setVersionsBefore(const VersionsBefore* versions) { versionsBefore_ = versions; }
  // The listed paths in the order the client takes them. A client that streams files one after
  // the other gives each exactly one line, and a few of them name no file (the server's size
  // limit, a refused connection): those belong to the file in flight.
  void setListOrder(std::vector<std::string> order) { order_ = std::move(order); }

  void dealWithOutput(std::string_view chunk);
  // End of the stream: the unfinished tail is handled.
  void endOfOutput();

  const ClientRunResult& result() const { return result_; }

 private:
  // A cut line is logged as cut and answers for no file.
  void handleSplitLine(const SplitLine& line, const std::string& stamp);
  void handleLine(std::string_view line, const std::string& stamp);
  // Answers whether the line is about one of the listed files (or a file in a listed folder);
  // `answered` gets the listed path the line answers, as listed, when it answers one.
  bool noteAnswer(std::string_view line, std::string* answered = nullptr);
  LineFacts factsOfClientLine(std::string_view line, bool aboutAFile) const;
  // Writes `text` (the scan log's whole line, with what it says for the journal) and, when it
  // answers the listed `path` itself, tells the host that this is that file's result.
  void printResult(const std::string& text, const LineFacts& facts, const std::string& path, FileVerdict verdict);
  std::string rawPath(const std::string& shown) const;
  // A detection: logged, then moved or reported by the action mode; a skipped limit is no
  // detection.
  void handleFoundLine(std::string_view line, const std::string& stamp);
  // "PATH: OK" from an engine that says nothing of what it skips, for a file over its MaxFileSize.
  bool overUnreportedMaxFileSize(std::string_view line) const;
  // The move source for `path` (as the client printed it) when it is listed or lies below a
  // listed folder; none otherwise.
  std::optional<MoveSource> listedSource(const std::string& path) const;
  std::string rawFileLine(std::string_view line) const;
  // The client's turn has passed `path` (a line named it); the next file is in flight.
  void passed(std::string_view path);
  // A streamed file of `size` bytes that the client cut at its StreamMaxLength.
  bool cutByStream(const std::string& path) const;
  // The server's "INSTREAM size limit exceeded" for the file in flight (or the one it names);
  // answers whether the line was that.
  bool handleStreamLimitLine(std::string_view line, const std::string& stamp);

  ScanHost& host_;
  const BatchSettings& settings_;
  const ListedPaths* listed_;
  RestartDaemon restart_;
  std::string aliasShown_, aliasRaw_;
  const VersionsBefore* versionsBefore_ = nullptr;
  LineSplitter splitter_;
  bool sawLostDaemonLine_ = false;
  std::vector<std::string> order_;
  size_t inFlight_ = 0;  // index in order_ of the file the client works on
  ClientRunResult result_;
};

}  // namespace pembrix
