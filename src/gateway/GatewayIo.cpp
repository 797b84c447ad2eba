#include "gateway/GatewayIo.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quorvel {

namespace {

std::string TypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string CodeText(const boost::system::error_code& code) {
    return std::string(code.category().name()) + ":" + std::to_string(code.value());
}

}  // namespace

SocketStepError::SocketStepError(boost::system::error_code code, std::string step, std::source_location where)
    : boost::system::system_error(code, step), step_(std::move(step)), where_(where) {}

std::vector<std::string> DescribeFailure(const std::exception_ptr& failure) {
    if (!failure) return {"(no error recorded)"};
    try {
        std::rethrow_exception(failure);
    } catch (const SocketStepError& e) {
        return {"boost::system::system_error (" + CodeText(e.code()) + "): " + e.code().message(),
                "   while " + e.Step(),
                "   at " + std::string(e.Where().file_name()) + ":" + std::to_string(e.Where().line())};
    } catch (const boost::system::system_error& e) {
        return {TypeName(typeid(e)) + " (" + CodeText(e.code()) + "): " + e.what()};
    } catch (const std::exception& e) {
        return {TypeName(typeid(e)) + ": " + e.what()};
    } catch (...) {
        return {"unknown exception"};
    }
}

void CloseQuietly(boost::asio::ip::tcp::socket& socket) noexcept {
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace quorvel
