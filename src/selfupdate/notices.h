// The owner's notices of the server updater: a Persian title, and a body
// of a Persian paragraph, an empty line and the same message in English.
#pragma once

#include <cstdint>
#include <string>

namespace orim::selfupdate::notices {

std::string IdleTitle();
std::string IdleBody(const std::string& version, int64_t hours);
// Moving to a version failed (a staging, backup or swap failure, and the
// report of a rollback).
std::string FailedTitle(const std::string& version);
std::string FailedBody(const std::string& version, const std::string& current, const std::string& err);
std::string RolledBackBody(const std::string& to, const std::string& reason, const std::string& from);
std::string UpdatedTitle(const std::string& to);
std::string UpdatedBody(const std::string& from, const std::string& to);

}  // namespace orim::selfupdate::notices
