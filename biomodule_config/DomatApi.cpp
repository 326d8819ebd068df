/*
 * Parses a REST answer body into TAnsw_System, copying only the known keys whose JSON type matches
 * their field.
 */
#include "DomatApi.h"

#include <nlohmann/json.hpp>

TAnsw_System::TFill TAnsw_System::SetAsJson(const std::string& body) {
    // Passing false turns off exceptions, so malformed text yields a discarded value instead of
    // throwing.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || j.is_null() || j.is_array()) return TFill::Unchanged;
    if (!j.is_object()) return TFill::Scalar;
    auto text = [&](const char* key, std::string& field) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) field = it->get<std::string>();
    };
    text("model", model);
    text("version", version);
    text("sn", sn);
    auto it = j.find("isT81BioReaderConnected");
    if (it != j.end() && it->is_boolean()) isT81BioReaderConnected = it->get<bool>();
    return TFill::Filled;
}
