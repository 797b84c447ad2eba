#include "web/ApiRecords.h"

#include <cctype>

#include "core/JsonFields.h"
#include "core/Text.h"

namespace quorvel {

namespace {

// Reads the properties of one JSON object into a record's fields.
class RecordReader {
public:
    // Keeps a reference, so the JSON must outlive the reader. The check comes first because the
    // lookups by name need an object.
    explicit RecordReader(const Json::Value& json) : json_(json) {
        if (!json.is_object()) throw JsonBindError("The JSON value is not an object.");
    }

    void Text(std::string_view name, ApiText& field) const { Check(name, JsonFields::ReadText(json_, name, field)); }

    void Bool(std::string_view name, bool& field) const { Check(name, JsonFields::ReadBool(json_, name, field)); }

    template <typename Integer>
    void Number(std::string_view name, Integer& field) const {
        // The range is that of the field's own type: 3000000000 fails for an int32_t port instead
        // of wrapping to a negative number.
        Check(name, JsonFields::ReadInteger(json_, name, field, JsonFields::DecimalText::Accepted));
    }

    // Absent or null: none.
    void OptionalNumber(std::string_view name, std::optional<int64_t>& field) const {
        const Json::Value* value = Find(name);
        if (!value || value->is_null()) return;
        int64_t number = 0;
        Number(name, number);
        field = number;
    }

    // A missing property leaves the field as it was. One that is found must be a string holding a
    // valid time, so a number fails.
    void Time(std::string_view name, UtcTime& field) const {
        const Json::Value* value = Find(name);
        if (!value) return;
        std::optional<UtcTime> time;
        if (value->is_string()) time = ParseIso8601(value->get_ref<const std::string&>());
        if (!time) Fail(name);
        field = *time;
    }

private:
    const Json::Value* Find(std::string_view name) const { return Json::FindIgnoreCase(json_, name); }

    [[noreturn]] static void Fail(std::string_view name) {
        // The message names the property but not its value, which may be a password.
        throw JsonBindError("The JSON value of '" + std::string(name) + "' does not fit its type.");
    }
    // Other outcomes pass, a missing property among them, and this is how a record's default
    // survives.
    static void Check(std::string_view name, JsonFields::Outcome outcome) {
        if (outcome == JsonFields::Outcome::WrongType || outcome == JsonFields::Outcome::OutOfRange) Fail(name);
    }

    // 2025-03-07, 2025-03-07T18:04:09, with up to 7 fraction digits and an
    // optional Z or +hh:mm / -hh:mm; the result is in UTC.
    static std::optional<UtcTime> ParseIso8601(std::string_view text) {
        size_t pos = 0;
        // Reads exactly count digits and moves pos only on success. With two asked for, "07" gives
        // 7 while "7-" gives nothing. The widths used here, 2 and 4, can't overflow an int.
        auto digits = [&](size_t count) -> std::optional<int> {
            if (pos + count > text.size()) return std::nullopt;
            int value = 0;
            for (size_t i = 0; i < count; ++i) {
                char c = text[pos + i];
                if (c < '0' || c > '9') return std::nullopt;
                value = value * 10 + (c - '0');
            }
            pos += count;
            return value;
        };
        // Steps over c if it is next and otherwise leaves pos alone, so it serves for both
        // required and optional characters.
        auto expect = [&](char c) {
            if (pos < text.size() && text[pos] == c) {
                ++pos;
                return true;
            }
            return false;
        };
        auto year = digits(4);
        if (!year || !expect('-')) return std::nullopt;
        auto month = digits(2);
        if (!month || !expect('-')) return std::nullopt;
        auto day = digits(2);
        // The order matters: the month is known to be 1 to 12 before DaysIn uses it as an array
        // index. 2025-02-29 is refused here and 2024-02-29 is accepted.
        if (!day || *month < 1 || *month > 12 || *day < 1 || *day > DaysIn(*year, *month)) return std::nullopt;
        int hour = 0, minute = 0, second = 0;
        int64_t fraction = 0;
        int64_t offsetSeconds = 0;
        // A bare date skips this block and means midnight UTC.
        if (pos < text.size()) {
            if (!expect('T')) return std::nullopt;
            auto h = digits(2);
            if (!h || !expect(':')) return std::nullopt;
            auto m = digits(2);
            if (!m) return std::nullopt;
            // Starts at 0 so that seconds may be left out: 18:04 is read as 18:04:00. After a
            // second colon the digits are required, so "18:04:" fails.
            std::optional<int> s = 0;
            if (expect(':')) s = digits(2);
            if (!s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
            hour = *h, minute = *m, second = *s;
            if (expect('.')) {
                size_t start = pos;
                // Each digit is worth a tenth of the one before, so ".5" adds five tenths of
                // TicksPerSecond and ".05" five hundredths. An eighth digit is not consumed and is
                // refused by the end-of-text check below.
                int64_t scale = UtcTime::TicksPerSecond;
                while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && pos - start < 7) {
                    scale /= 10;
                    fraction += (text[pos] - '0') * scale;
                    ++pos;
                }
                // A point with no digit after it is an error.
                if (pos == start) return std::nullopt;
            }
            // Nothing to do for Z: the offset stays 0, just as when no zone is given.
            if (expect('Z')) {
            } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
                int sign = text[pos] == '-' ? -1 : 1;
                ++pos;
                auto oh = digits(2);
                if (!oh || !expect(':')) return std::nullopt;
                auto om = digits(2);
                if (!om || *oh > 14 || *om > 59) return std::nullopt;
                // +02:30 gives 9000 seconds and -05:00 gives -18000.
                offsetSeconds = sign * (*oh * 3600 + *om * 60);
            }
            // Refuses leftovers, so a valid time followed by other text doesn't pass.
            if (pos != text.size()) return std::nullopt;
        }
        UtcTime local = MakeUtcTime(*year, *month, *day, hour, minute, second, fraction);
        // The offset is taken away to reach UTC: 18:04:09+02:00 becomes 16:04:09. This may also
        // move the date across midnight.
        return local.AddSeconds(static_cast<double>(-offsetSeconds));
    }

    static int DaysIn(int year, int month) {
        static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // A century is a leap year only when divisible by 400: 2000 is, 1900 is not.
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return month == 2 && leap ? 29 : days[month - 1];
    }

    const Json::Value& json_;
};

Json::Value TextValue(const ApiText& text) { return JsonFields::Text(text); }

}  // namespace

// Returns a reference into the argument, so the text must outlive its use; don't pass a temporary
// and keep the result. An empty string is accepted, since only null throws.
const std::string& Required(const ApiText& text, const char* what) {
    if (!text) throw std::invalid_argument(std::string("The ") + what + " is null.");
    return *text;
}

// A missing username or password stays an empty string, which Required lets through. Callers that
// need real text must check for emptiness themselves.
LoginRequest LoginRequest::FromJson(const Json::Value& json) {
    RecordReader reader(json);
    LoginRequest r;
    reader.Text("username", r.Username);
    reader.Text("password", r.Password);
    return r;
}

SetupRequest SetupRequest::FromJson(const Json::Value& json) {
    RecordReader reader(json);
    SetupRequest r;
    reader.Text("username", r.Username);
    reader.Text("password", r.Password);
    reader.Text("setupToken", r.SetupToken);
    return r;
}

CreateUserRequest CreateUserRequest::FromJson(const Json::Value& json) {
    RecordReader reader(json);
    CreateUserRequest r;
    reader.Text("username", r.Username);
    reader.Text("password", r.Password);
    return r;
}

ResetPasswordRequest ResetPasswordRequest::FromJson(const Json::Value& json) {
    RecordReader reader(json);
    ResetPasswordRequest r;
    reader.Text("password", r.Password);
    return r;
}

CreateShardRequest CreateShardRequest::FromJson(const Json::Value& json) {
    RecordReader reader(json);
    CreateShardRequest r;
    reader.Text("shardId", r.ShardId);
    reader.Text("shardName", r.ShardName);
    reader.Text("description", r.Description);
    reader.Text("website", r.Website);
    reader.Text("discord", r.Discord);
    reader.Text("era", r.Era);
    reader.Text("ruleset", r.Ruleset);
    reader.Bool("publishDirectory", r.PublishDirectory);
    reader.Text("emulatorType", r.EmulatorType);
    reader.Text("publicIp", r.PublicIp);
    reader.Number("loginPort", r.LoginPort);
    reader.Number("gamePort", r.GamePort);
    reader.OptionalNumber("loginsPerMinute", r.LoginsPerMinute);
    reader.Text("heartbeatAddress", r.HeartbeatAddress);
    return r;
}

// Carries the secret key; ShardDto has no such field, so a shard list can't include it.
Json::Value CreateShardResponse::ToJson() const {
    Json::Value json = Json::Value::object();
    json["shardId"] = TextValue(ShardId);
    json["shardName"] = TextValue(ShardName);
    json["secretKey"] = TextValue(SecretKey);
    return json;
}

Json::Value CurrentUserResponse::ToJson() const {
    Json::Value json = Json::Value::object();
    json["username"] = TextValue(Username);
    json["role"] = TextValue(Role);
    return json;
}

Json::Value OperationResponse::ToJson() const {
    Json::Value json = Json::Value::object();
    json["success"] = Success;
    json["message"] = TextValue(Message);
    return json;
}

Json::Value ShardDto::ToJson() const {
    Json::Value json = Json::Value::object();
    json["shardId"] = TextValue(ShardId);
    json["shardName"] = TextValue(ShardName);
    json["enabled"] = Enabled;
    json["lastHeartbeatUtc"] = JsonFields::Time(LastHeartbeatUtc);
    json["lastLoadPercent"] = LastLoadPercent;
    json["emulatorType"] = TextValue(EmulatorType);
    json["publicIp"] = TextValue(PublicIp);
    json["loginPort"] = LoginPort;
    json["gamePort"] = GamePort;
    json["description"] = TextValue(Description);
    json["website"] = TextValue(Website);
    json["discord"] = TextValue(Discord);
    json["era"] = TextValue(Era);
    json["ruleset"] = TextValue(Ruleset);
    json["publishDirectory"] = PublishDirectory;
    json["loginsPerMinute"] = LoginsPerMinute ? Json::Value(*LoginsPerMinute) : Json::Value();
    json["loginBudget"] = TextValue(LoginBudget);
    json["heartbeatAddress"] = TextValue(HeartbeatAddress);
    json["sendsLegacyFrames"] = SendsLegacyFrames;
    return json;
}

Json::Value UserSummaryResponse::ToJson() const {
    Json::Value json = Json::Value::object();
    json["id"] = Id;
    json["username"] = TextValue(Username);
    json["role"] = TextValue(Role);
    // Null when there is no login time. The text has no zone, so a reader must know that it is
    // UTC.
    json["lastLoginUtc"] = LastLoginUtc ? Json::Value(FormatIso8601Unzoned(*LastLoginUtc)) : Json::Value(nullptr);
    json["enabled"] = Enabled;
    return json;
}

ApplianceMetadata ApplianceMetadataRecord::FromJson(const Json::Value& json) {
    RecordReader reader(json);
    // Starts from a new description, so a body without applianceId gets the new id and not a
    // stored one. Reading the same partial body twice can therefore give two different ids.
    ApplianceMetadata m = ApplianceMetadata::CreateNew();
    reader.Text("applianceId", m.ApplianceId);
    reader.Text("applianceName", m.ApplianceName);
    reader.Text("description", m.Description);
    reader.Text("website", m.Website);
    reader.Text("discord", m.Discord);
    reader.Bool("publishDirectory", m.PublishDirectory);
    reader.Time("lastUpdatedUtc", m.LastUpdatedUtc);
    reader.Text("publicHost", m.PublicHost);
    return m;
}

// Writes the same property names that FromJson reads. A new field has to be added to both, or it
// is lost when a client sends back what it received.
Json::Value ApplianceMetadataRecord::ToJson(const ApplianceMetadata& m) {
    Json::Value json = Json::Value::object();
    json["applianceId"] = TextValue(m.ApplianceId);
    json["applianceName"] = TextValue(m.ApplianceName);
    json["description"] = TextValue(m.Description);
    json["website"] = TextValue(m.Website);
    json["discord"] = TextValue(m.Discord);
    json["publishDirectory"] = m.PublishDirectory;
    // Keeps the zone designator, unlike lastLoginUtc, so RecordReader::Time reads the text back as
    // the same UTC time.
    json["lastUpdatedUtc"] = FormatIso8601Utc(m.LastUpdatedUtc);
    json["publicHost"] = TextValue(m.PublicHost);
    return json;
}

std::string FormatIso8601Unzoned(UtcTime time) {
    std::string text = FormatIso8601Utc(time);
    // Removes exactly one character, so this depends on FormatIso8601Utc ending in "Z". With an
    // ending such as "+00:00" it would cut a digit and leave a broken offset.
    text.pop_back();  // the "Z"
    return text;
}

}  // namespace quorvel
