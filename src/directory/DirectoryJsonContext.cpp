/*
 * Turns a directory payload into JSON text in two stages: a tree of JSON values is built first and
 * then written out as text. The appliance and each shard become objects of their own, and the
 * payload object wraps them together with the totals. The key strings here are what the receiver
 * sees, so changing one alters the wire format even when the struct fields stay as they are.
 */
#include "directory/DirectoryJsonContext.h"

#include "core/JsonFields.h"

namespace quorvel {

namespace {

using Json::Value;

Value Text(const NullableText& text) { return JsonFields::Text(text); }

Value ApplianceJson(const DirectoryAppliance& appliance) {
    Value json = Value::object();
    json["ApplianceId"] = Text(appliance.ApplianceId);
    json["ApplianceName"] = Text(appliance.ApplianceName);
    json["Description"] = Text(appliance.Description);
    json["Website"] = Text(appliance.Website);
    json["Discord"] = Text(appliance.Discord);
    json["PublishDirectory"] = appliance.PublishDirectory;
    json["PublicHost"] = Text(appliance.PublicHost);
    return json;
}

Value ShardJson(const DirectoryShard& shard) {
    Value json = Value::object();
    json["ShardId"] = Text(shard.ShardId);
    json["ShardName"] = Text(shard.ShardName);
    json["Description"] = Text(shard.Description);
    json["Website"] = Text(shard.Website);
    json["Discord"] = Text(shard.Discord);
    json["Era"] = Text(shard.Era);
    json["Ruleset"] = Text(shard.Ruleset);
    json["Online"] = shard.Online;
    json["CurrentPlayers"] = shard.CurrentPlayers;
    json["LastHeartbeatUtc"] = JsonFields::Time(shard.LastHeartbeatUtc);
    json["PublishDirectory"] = shard.PublishDirectory;
    return json;
}

}  // namespace

Json::Value DirectoryJsonContext::ToJson(const DirectoryPayload& payload) {
    Value json = Value::object();
    json["Appliance"] = ApplianceJson(payload.Appliance);
    Value shards = Value::array();
    // The array keeps the order of the payload's vector; with no shards the key still appears,
    // holding an empty array.
    for (const auto& shard : payload.Shards) shards.push_back(ShardJson(shard));
    json["Shards"] = std::move(shards);
    // The totals are copied as they stand in the payload, not counted again from the array.
    json["TotalPlayers"] = payload.TotalPlayers;
    json["OnlineShards"] = payload.OnlineShards;
    json["RegisteredShards"] = payload.RegisteredShards;
    return json;
}

std::string DirectoryJsonContext::Serialize(const DirectoryPayload& payload) {
    return Json::WriteIndented(ToJson(payload));
}

}  // namespace quorvel
