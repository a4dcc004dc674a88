// SPDX-License-Identifier: GPL-2.0-or-later
// One request and its reply over a local (Unix) stream socket, bounded in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace pembrix {

// Connects to `path`, sends `request`, and reads until the peer closes, a line feed arrives or
// 4 KiB are in. Every step, and the reading as a whole, ends after `timeout`. nullopt when the
// peer cannot be reached or does not answer in time; `error` then says why when the cause is ours.
// With `trustedFor` set, the peer's user (SO_PEERCRED, as it was when it listened) must be one
// that user may let see its files (see isTrustedEngineUser); any other gets nothing, and `error`
// names it.
std::optional<std::string> exchangeOverLocalSocket(const std::string& path, const std::string& request,
                                                   std::chrono::milliseconds timeout, std::string* error,
                                                   std::optional<unsigned> trustedFor = std::nullopt);

}  // namespace pembrix
