// The extra certificate authorities that secure connections (HTTP transfers
// and WebSocket clients) trust beside the system's: read once from a PEM file
// when it is named, then added from memory to each connection's store.
//
// The file is outside input: only a plain file of certificate size is read,
// so a folder, a device that never ends, a pipe nobody writes or a huge file
// adds no authority (verification stays on, against the system's store) and
// never stalls or fills memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct x509_store_st;

// A trust file larger than this is not a list of authorities.
constexpr size_t kTrustFileMaxBytes = size_t{16} << 20;

// True when `path` names a plain file of at most kTrustFileMaxBytes (checked
// by name; TrustFile_Read checks again on what it opens).
bool TrustFile_IsCandidate(const std::string& path);

// The bytes of `path` when it is a plain file of at most kTrustFileMaxBytes;
// null otherwise (missing, a folder, a device, a pipe, too large, unreadable).
std::shared_ptr<const std::string> TrustFile_Read(const std::string& path);

// Adds every certificate in `pem` to `store`; returns how many were added.
int TrustFile_AddTo(x509_store_st* store, const std::string& pem);
