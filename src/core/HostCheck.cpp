#include "core/HostCheck.h"

#include <boost/url/parse.hpp>
#include <algorithm>
#include <cctype>

namespace quorvel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string LowerName(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// An IPv4-mapped address is the IPv4 address it carries, and a scope does not make another address.
asio::ip::address Plain(const asio::ip::address& address) {
    if (!address.is_v6()) return address;
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return asio::ip::address_v6(v6.to_bytes());
}

std::optional<asio::ip::address> AddressOf(std::string_view entry) {
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    boost::system::error_code error;
    auto address = asio::ip::make_address(std::string(entry), error);
    if (error) return std::nullopt;
    return Plain(address);
}

bool IsNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

HostCheck::HostCheck(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (auto address = AddressOf(name)) {
            addresses_.push_back(*address);
        } else {
            names_.push_back(LowerName(name));
        }
    }
}

bool HostCheck::IsListable(std::string_view entry) {
    if (AddressOf(entry)) return true;
    if (entry.ends_with('.')) entry.remove_suffix(1);
    return !entry.empty() && !entry.starts_with('.') && entry.find("..") == std::string_view::npos &&
           std::all_of(entry.begin(), entry.end(), IsNameCharacter);
}

bool HostCheck::Admits(const http::fields& fields, const asio::ip::address& local) const {
    const auto count = fields.count(http::field::host);
    if (count == 0) return true;
    return count == 1 && Allows(fields[http::field::host], local);
}

bool HostCheck::Allows(std::string_view host, const asio::ip::address& local) const {
    auto authority = boost::urls::parse_authority(host);
    if (!authority || authority->has_userinfo() || authority->encoded_host().empty()) return false;
    switch (authority->host_type()) {
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6: {
            const auto address = AddressOf(authority->encoded_host());
            return address && (*address == Plain(local) ||
                               std::find(addresses_.begin(), addresses_.end(), *address) != addresses_.end());
        }
        case boost::urls::host_type::name: {
            const std::string name = LowerName(authority->encoded_host());
            if (name.find('%') != std::string::npos) return false;
            return name == "localhost" || std::find(names_.begin(), names_.end(), name) != names_.end();
        }
        default:
            return false;
    }
}

}  // namespace quorvel
