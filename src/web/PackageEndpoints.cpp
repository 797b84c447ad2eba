/*
 * Serves a shard's package as a zip attachment to signed-in users. The handler generates the
 * archive first, turns the generator's refusals into JSON answers, records the download when an
 * audit recorder is present, and then sends the archive. ContentDisposition writes the file name
 * in two forms, a plain ASCII one and a percent-encoded one that keeps every byte.
 */
#include "web/PackageEndpoints.h"

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <optional>

#include "core/Console.h"
#include "packages/IPackageGenerationService.h"
#include "web/AuditRecorder.h"
#include "web/HttpContext.h"
#include "web/RouteTable.h"
#include "web/WebDependencies.h"

namespace quorvel {

namespace {

namespace asio = boost::asio;
using Status = WebResponse::Status;

// RFC 5987 attr-char.
bool IsAttrChar(unsigned char c) {
    // Spelled-out ranges keep the test independent of the locale, unlike isalnum.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': case '`':
        case '|': case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string PackageEndpoints::ContentDisposition(std::string_view fileName) {
    std::string plain;
    std::string encoded;
    // The unsigned type matters: a negative char would be sign-extended in the "%02X" below and
    // give wrong digits.
    for (unsigned char c : fileName) {
        // One "_" per character: continuation bytes of a UTF-8 sequence add none.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') plain += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80) plain += '_';
        // Every byte is encoded on its own, whatever the plain form did with it. For "é", bytes C3
        // A9, the plain name gets one "_" and the encoded one "%C3%A9". A line break becomes "_"
        // and "%0A", so it cannot end the header.
        if (IsAttrChar(c)) {
            encoded += static_cast<char>(c);
        } else {
            // Room for "%", two digits and the terminating NUL.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

void PackageEndpoints::MapPackageEndpoints(RouteTable& routes, const WebDependencies& dependencies) {
    // The handler keeps this reference and the audit pointer, so both objects must outlive the
    // route table.
    IPackageGenerationService& packages = dependencies.Packages;
    const AuditRecorder* audit = dependencies.Audit;
    routes.MapGet("/api/packages/{shardId}/download", {AccessRule::SignedIn},
                [&packages, audit](HttpContext& context) -> asio::awaitable<WebResponse> {
                    std::string shardId(context.RouteValue("shardId"));
                    std::string archive;
                    std::optional<std::string> failure;
                    // Stays 400 unless the shard is revoked, which answers 409.
                    Status refusal = Status::bad_request;
                    try {
                        auto generation = packages.GeneratePackageAsync(shardId);
                        archive = co_await std::move(generation);
                    } catch (const ShardRevokedError& revoked) {
                        failure = revoked.what();
                        refusal = Status::conflict;
                    } catch (const PackageGenerationError& refused) {
                        // The generator's own refusals are for the operator; any other
                        // failure (one that may name server paths) is the host's 500.
                        failure = refused.what();
                    }
                    if (failure) co_return WebResponse::JsonText(refusal, *failure);
                    // A HEAD answer carries no body, so it does not count as a download. Recording
                    // is awaited before the answer is built: if it throws, no archive is sent.
                    if (audit && context.Message().method() != boost::beast::http::verb::head) {
                        const std::string detail = "package of shard " + Console::QuotedName(shardId);
                        co_await audit->RecordAsync(context, AuditKinds::PackageDownloaded, detail);
                    }
                    WebResponse answer = WebResponse::Content(Status::ok, "application/zip", std::move(archive));
                    answer.SetHeader("Content-Disposition", ContentDisposition(shardId + "-FederationPackage.zip"));
                    co_return answer;
                });
}

}  // namespace quorvel
