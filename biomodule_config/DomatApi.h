#pragma once
// Answers of the T64 module's REST API.
#include <string>

// GET /api/v1/System. Keys are the field names; unknown keys are ignored.
class TAnsw_System {
public:
    std::string model;
    std::string version;
    std::string sn;
    bool isT81BioReaderConnected = false;

    enum class TFill {
        Filled,    // a JSON object: every known key it holds was taken
        Unchanged, // not JSON, a JSON array or null: nothing changed
        Scalar,    // a lone JSON string, number or boolean: the request failed
    };
    // Fills the object from the answer body. A key whose value has the wrong
    // JSON type leaves its field as it was.
    TFill SetAsJson(const std::string& body);
};
