// What a stage manifest records about the program that committed it: the SHA-256 of the running
// program file (found once per process and kept, a failure included), the build's source identity,
// and the process's peak resident memory as the system reports it.
// Thread-safety: the executable identity is computed once per process, on a thread of its own begun
// under a once-guard, so concurrent first calls hash the program file once; the other functions are
// stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core_error.hpp"

namespace tarvix::project {

// Begins hashing the running program file beside the caller, for a later current_executable_identity.
void start_finding_executable_identity();
// The lower-case hexadecimal SHA-256 of the running program file, or none when it cannot be found or
// read; the first hashing decides for the rest of the process. Waits for a hashing begun earlier.
const std::optional<std::string>& current_executable_identity();
// InvalidConfiguration "cannot determine the running executable identity".
CoreError executable_identity_error();

// 64 lower-case hexadecimal digits fixed in the program: recorded, never compared.
std::string_view source_identity();

// The peak resident memory in bytes from the text of "/proc/self/status": the first "VmHWM:" line whose
// first word after the prefix is an unsigned decimal (a leading "+" allowed), in kibibytes; none when
// no line qualifies or the bytes do not fit in 64 bits.
std::optional<std::uint64_t> parse_peak_resident_memory(std::string_view status_text);
// The same read from "/proc/self/status"; none when it cannot be read.
std::optional<std::uint64_t> read_peak_resident_memory();

}  // namespace tarvix::project
