#pragma once

#include <optional>
#include <string>

namespace quorvel {

// A small secret that is made once and then read by everyone who shares its
// store: the session-sealing key, the first-run setup token. Failures of the
// storage are thrown.
class SecretSlot {
public:
    virtual ~SecretSlot() = default;

    // The stored bytes; none when there are none yet.
    virtual std::optional<std::string> Read() const = 0;
    // Stores `candidate` unless something is stored already, in one step, so
    // that of two writers at once one wins and both get its value. Returns
    // what is stored afterwards.
    virtual std::string CreateIfAbsent(const std::string& candidate) const = 0;
    // Nothing happens when there is nothing stored.
    virtual void Remove() const = 0;
    // Where the secret is, for operators' lines: a file's path or a key.
    virtual const std::string& Location() const = 0;
};

}  // namespace quorvel
