#pragma once
// The one generic request writer and the one generic response reader. They
// follow the registries: no class, array or operation has code of its own.
#include "Invocation.h"
#include "Remotable.h"
#include "TypeRegistry.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kv::soap {

// What one answer may cost the reader besides its own bytes.
struct ReadLimits {
    int maxDepth = 64; // element nesting below the envelope
    // Memory of the parsed XML tree (about 64 bytes per element or text, 40
    // per attribute); an answer of the full transport bound needs about 180 MiB.
    std::size_t maxTreeBytes = 256u * 1024u * 1024u;
    // Objects, array items and copied texts made from one answer.
    std::size_t maxObjectBytes = 128u * 1024u * 1024u;
};

// Masks the caller's secrets (the password it sends) in a text made of an
// answer, in whatever form the answer repeats them; the text as it is when
// it holds none. Error texts pass the raw answer through it before a tag is
// stripped or a piece is cut from it, and the finished text again.
using SecretMask = std::function<std::string(std::string_view)>;

// The SOAP 1.1 envelope of a call: the header objects in the Header, the
// operation's element with one child per parameter in the Body. Each argument
// is checked against its parameter's type first (CheckValue); one that does
// not suit it throws SoapError naming the operation and the parameter.
std::string WriteRequest(const TypeRegistry& types, const OperationInfo& op, std::span<const Slot> args,
                         std::span<const TRemotable* const> headers);

// Writes one object as element (ns, local) with its members (for tests and headers).
std::string WriteObjectXml(const TypeRegistry& types, const TRemotable& obj);

// Reads the answer of `op`. `body`/`size` are the answer's bytes, owned by `arena`
// (Arena::Adopt) and parsed in place. Returns the result slot (unspecified when
// the Body was empty or the result, of a class type, was missing). Throws
// ERemotableException for a SOAP fault, under any HTTP status, and SoapError
// for everything else; an answer with a status outside 2xx that is no fault is
// an error of kind Http whatever its Body holds. Texts taken from the answer
// for an error pass through `mask`.
Slot ReadResponse(const TypeRegistry& types, const OperationInfo& op, Arena& arena, char* body, std::size_t size,
                  long httpStatus, const std::string& contentType, const ReadLimits& limits = {},
                  const SecretMask& mask = {});

// Reads a standalone element as an object of `cls` (tests, benchmark).
TRemotable* ReadObjectXml(const TypeRegistry& types, const TypeInfo& cls, Arena& arena, char* xml, std::size_t size,
                          const ReadLimits& limits = {});

} // namespace kv::soap
