#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "accounts/AuditTrail.h"

namespace quorvel {

// Records operator actions: one console line each, and an entry in the trail.
class AuditLog {
public:
    explicit AuditLog(const AuditTrail& trail) : trail_(trail) {}

    // Stamps the entry with the time, bounds its texts, prints its line and
    // stores it. The action it describes has happened already, so a database
    // failure does not undo or fail it: it is reported on a console line of
    // its own, after the entry's line.
    void Record(std::string actor, std::string address, std::string_view kind, std::string detail) const;

    // "[Audit] <kind> by "<actor>" from <address>: <detail>", the address left out when there is none.
    static std::string ConsoleLine(const AuditEntry& entry);

    const AuditTrail& Trail() const { return trail_; }

    static constexpr std::string_view CommandLineActor = "command line";
    // A sign-in may try any name; what is kept of it is bounded.
    static constexpr std::size_t LongestActor = 64;
    static constexpr std::size_t LongestDetail = 1024;

private:
    const AuditTrail& trail_;
};

}  // namespace quorvel
