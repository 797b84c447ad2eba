#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/ShardEndpointRule.h"

namespace quorvel {

// The JSON records of the HTTP API. Reading matches names ignoring letter
// case, takes numbers also from strings of plain decimal digits, and keeps a
// record's default for a missing property; writing uses the wire names
// (first letter lower-cased) in declaration order.

// A value that does not fit the record; the request is answered 400.
class JsonBindError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text is absent (null on the wire) only when the body says null.
using ApiText = std::optional<std::string>;

// The text, which a handler needs; a null throws std::invalid_argument
// ("The <what> is null.").
const std::string& Required(const ApiText& text, const char* what);

struct LoginRequest {
    static constexpr const char* TypeName = "LoginRequest";
    ApiText Username = std::string();
    ApiText Password = std::string();
    static LoginRequest FromJson(const Json::Value& json);
};

struct SetupRequest {
    static constexpr const char* TypeName = "SetupRequest";
    ApiText Username = std::string();
    ApiText Password = std::string();
    ApiText SetupToken = std::string();
    static SetupRequest FromJson(const Json::Value& json);
};

struct CreateUserRequest {
    static constexpr const char* TypeName = "CreateUserRequest";
    ApiText Username = std::string();
    ApiText Password = std::string();
    static CreateUserRequest FromJson(const Json::Value& json);
};

struct ResetPasswordRequest {
    static constexpr const char* TypeName = "ResetPasswordRequest";
    ApiText Password = std::string();
    static ResetPasswordRequest FromJson(const Json::Value& json);
};

struct CreateShardRequest {
    static constexpr const char* TypeName = "CreateShardRequest";
    ApiText ShardId = std::string();
    ApiText ShardName = std::string();
    ApiText Description = std::string();
    ApiText Website = std::string();
    ApiText Discord = std::string();
    ApiText Era = std::string();
    ApiText Ruleset = std::string();
    bool PublishDirectory = true;
    ApiText EmulatorType = std::string("SharedDotNet");
    ApiText PublicIp = std::string();
    int32_t LoginPort = 2593;
    int32_t GamePort = 2593;
    // Absent or null: the default of the emulator type; 0: no limit.
    std::optional<int64_t> LoginsPerMinute;
    // Left out or null: the pin stays as it is; empty: no pin.
    ApiText HeartbeatAddress = std::nullopt;
    static CreateShardRequest FromJson(const Json::Value& json);
};

struct CreateShardResponse {
    ApiText ShardId;
    ApiText ShardName;
    ApiText SecretKey;
    Json::Value ToJson() const;
};

struct CurrentUserResponse {
    ApiText Username;
    ApiText Role;
    Json::Value ToJson() const;
};

struct OperationResponse {
    bool Success = false;
    ApiText Message;
    Json::Value ToJson() const;
};

// The first five properties are the list's original form; the saved details
// follow them so that the dashboard can edit a shard without losing any.
struct ShardDto {
    ApiText ShardId;
    ApiText ShardName;
    bool Enabled = true;
    std::optional<UtcTime> LastHeartbeatUtc;
    uint8_t LastLoadPercent = 0;
    ApiText EmulatorType;
    ApiText PublicIp;
    int32_t LoginPort = 2593;
    int32_t GamePort = 2593;
    ApiText Description;
    ApiText Website;
    ApiText Discord;
    ApiText Era;
    ApiText Ruleset;
    bool PublishDirectory = true;
    // The shard's own setting (null: the default) and what it comes to at
    // the address the shard was last heard from, or else its entered one.
    std::optional<uint32_t> LoginsPerMinute;
    ApiText LoginBudget;
    ApiText HeartbeatAddress = std::nullopt;
    // Its heartbeats were accepted and none was ever stamped: its bridge is older.
    bool SendsLegacyFrames = false;
    Json::Value ToJson() const;
};

struct UserSummaryResponse {
    int64_t Id = 0;
    ApiText Username;
    ApiText Role;
    std::optional<UtcTime> LastLoginUtc;  // written without a zone designator
    bool Enabled = true;
    Json::Value ToJson() const;
};

// The key store's appliance description in its API form.
struct ApplianceMetadataRecord {
    static constexpr const char* TypeName = "ApplianceMetadata";
    // Missing properties take ApplianceMetadata's API defaults (a fresh id, now).
    static ApplianceMetadata FromJson(const Json::Value& json);
    static Json::Value ToJson(const ApplianceMetadata& metadata);
};

// A list of records as a JSON array.
template <typename Record>
Json::Value ToJsonArray(const std::vector<Record>& records) {
    Json::Value array = Json::Value::array();
    for (const auto& record : records) array.push_back(record.ToJson());
    return array;
}

// ISO 8601 extended form without zone designator: 2025-03-07T18:04:09.5.
std::string FormatIso8601Unzoned(UtcTime time);

}  // namespace quorvel
