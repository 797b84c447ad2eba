/*
 * Turns an operator action into one entry, prints it and stores it. Record cuts the actor and the
 * detail first, so the console line and the stored entry are built from the same text, and it
 * prints before it stores, so the line is there even when Append fails.
 */
#include "accounts/AuditLog.h"

#include "accounts/SqliteDatabase.h"
#include "core/Console.h"

namespace quorvel {

namespace {

// At most `longest` bytes with the "..." that marks a cut, never cut inside a UTF-8 sequence.
std::string Bounded(std::string text, std::size_t longest) {
    if (text.size() <= longest) return text;
    // Leaves room for the dots, so longest must be at least 3. With 64, end starts at 61; if a
    // character fills bytes 60 to 62, end moves back to 60 and the result has 63 bytes.
    std::size_t end = longest - 3;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "...";
}

}  // namespace

std::string AuditLog::ConsoleLine(const AuditEntry& entry) {
    std::string line = "[Audit] " + entry.Kind + " by " + Console::QuotedName(entry.Actor);
    if (!entry.Address.empty()) line += " from " + entry.Address;
    if (!entry.Detail.empty()) line += ": " + entry.Detail;
    return line;
}

void AuditLog::Record(std::string actor, std::string address, std::string_view kind, std::string detail) const {
    AuditEntry entry{.TimeUtc = UtcClock::Now(),
                     .Actor = Bounded(std::move(actor), LongestActor),
                     .Address = std::move(address),
                     .Kind = std::string(kind),
                     .Detail = Bounded(std::move(detail), LongestDetail)};
    Console::WriteLine(ConsoleLine(entry));
    try {
        trail_.Append(entry);
    } catch (const SqliteError& error) {
        Console::WriteLine(std::string("[Audit] The entry above was not stored: ") + error.what());
    }
}

}  // namespace quorvel
