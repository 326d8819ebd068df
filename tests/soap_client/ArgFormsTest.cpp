// Every way the typed calls make an argument, held against the request writer.
// ContractArgForms.h is generated with the typed calls and lists each distinct
// (parameter type, C++ parameter type, maker) with the maker written as the
// calls write it. For every form, sample values of the C++ parameter type and
// its empty form are made into arguments, laid out as a call lays them out,
// checked against the parameter and written as a request; the parameter's
// element is then read back.
#include "ContractArgForms.h"
#include "RequestXml.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace arg_forms_test {

using namespace kv::soap;
using namespace kv::soapclient;
using namespace kvtest;

namespace {

const ServiceContractRegistry& C() { return ServiceContract(); }

constexpr const char* kText = "Version <1&2>";
constexpr const char* kGuid = "5f0e3c1a-0000-4000-8000-000000000001";
constexpr const char* kDuration = "P1DT2H3M";
constexpr const char* kTime = "2026-12-15T10:02:27.123+03:00";
constexpr std::string_view kBytes("\x00\xffkv\x01", 5);
constexpr const char* kBytesBase64 = "AP9rdgE=";

// What the parameter's element holds for one sample.
struct Expect {
    bool nil = false;
    std::optional<std::string> text;     // the element's text
    int items = -1;                      // arrays: how many item elements
    std::optional<std::string> itemText; // arrays of scalars: the first item's text
};

Expect Text(std::string t) {
    Expect e;
    e.text = std::move(t);
    return e;
}
Expect Nil() {
    Expect e;
    e.nil = true;
    return e;
}
Expect Items(int n, std::optional<std::string> itemText = std::nullopt) {
    Expect e;
    e.items = n;
    e.itemText = std::move(itemText);
    return e;
}

template <class V>
struct Sample {
    std::string what;
    V value;
    Expect expect;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSpan : std::false_type {};
template <class T>
struct IsSpan<std::span<T>> : std::true_type {};

// Sample values of V for a parameter of `type`, its empty form where V has one:
// numbers at both ends of their range, both Booleans, texts, bytes, the last
// member of an enumeration, a date-time, a new object of the class, an array
// of one item; objects and array items live in `scope`.
template <class V>
std::vector<Sample<V>> SamplesOf(const TypeInfo& type, ResultScope& scope) {
    if constexpr (std::is_same_v<V, bool>) {
        return {{"true", true, Text("true")}, {"false", false, Text("false")}};
    } else if constexpr (std::is_enum_v<V>) {
        if (type.values.empty()) {
            ADD_FAILURE() << type.name << " has no members";
            return {};
        }
        return {{"last member", static_cast<V>(type.values.size() - 1), Text(type.values.back().xmlName)},
                {"first member", static_cast<V>(0), Text(type.values.front().xmlName)}};
    } else if constexpr (std::is_integral_v<V>) {
        using L = std::numeric_limits<V>;
        return {{"largest", L::max(), Text(std::to_string(L::max()))},
                {"smallest", L::min(), Text(std::to_string(L::min()))}};
    } else if constexpr (std::is_same_v<V, double>) {
        return {{"a fraction", -0.5, Text("-0.5")}};
    } else if constexpr (std::is_same_v<V, DateTimeValue>) {
        return {{"a date-time", *ParseDateTime(kTime), Text(kTime)}};
    } else if constexpr (std::is_same_v<V, std::string_view>) {
        if (type.kind == ValueKind::Bytes) return {{"bytes", kBytes, Text(kBytesBase64)}, {"no bytes", "", Nil()}};
        const char* t = type.name == "guid" ? kGuid : kText;
        return {{"a text", t, Text(t)}, {"an empty text", "", Text("")}};
    } else if constexpr (std::is_same_v<V, TXSString>) {
        const char* t = type.kind == ValueKind::Duration ? kDuration : kText;
        return {{"a text", TXSString(t), Text(t)}, {"an empty text", TXSString(""), Text("")},
                {"no text", TXSString(), Nil()}};
    } else if constexpr (IsOptional<V>::value) {
        std::vector<Sample<V>> out;
        for (auto& s : SamplesOf<typename V::value_type>(type, scope)) out.push_back({s.what, s.value, s.expect});
        out.push_back({"no value", std::nullopt, Nil()});
        return out;
    } else if constexpr (std::is_pointer_v<V>) {
        using T = std::remove_cv_t<std::remove_pointer_t<V>>;
        return {{"an object", scope.New<T>(), Expect{}}, {"no object", nullptr, Nil()}};
    } else if constexpr (IsSpan<V>::value) {
        using I = std::remove_cv_t<typename V::element_type>;
        std::vector<Sample<V>> out;
        if (!type.itemType) {
            ADD_FAILURE() << type.name << " has no item type";
            return out;
        }
        auto items = SamplesOf<I>(*type.itemType, scope);
        if (items.empty()) return out;
        // The item lives in the scope's arena like the objects (all item types are trivial).
        static_assert(std::is_trivially_destructible_v<I>);
        I* one = new (scope.arena().Allocate(sizeof(I), alignof(I))) I(items.front().value);
        out.push_back({"one item, " + items.front().what, V(one, 1), Items(1, items.front().expect.text)});
        out.push_back({"no items", V(), Items(0)});
        return out;
    } else {
        static_assert(!sizeof(V), "no samples of this parameter type");
    }
}

std::vector<pugi::xml_node> Elements(const pugi::xml_node& e) {
    std::vector<pugi::xml_node> out;
    for (auto c : e.children())
        if (c.type() == pugi::node_element) out.push_back(c);
    return out;
}

// One form: its parameter as the registry holds it, every sample made by the
// form's maker, laid out, checked and written, and the element read back.
struct FormCheck {
    explicit FormCheck(ResultScope& s) : scope(s) {}
    ResultScope& scope;
    int samples = 0;
    std::map<std::string, int> valuesOfType; // contract type -> samples with a value

    template <class P>
    void operator()(const ArgForm& f, CallArg (*make)(P)) {
        using V = std::remove_cvref_t<P>;
        SCOPED_TRACE(std::string(f.type) + " as " + f.cppType + " by " + f.maker + " (" +
                     (*f.example ? f.example : "no operation") + ")");
        OperationInfo one;
        ParamInfo param;
        if (f.iface >= 0) {
            // The example operation's own parameter, alone in an operation of its interface.
            ASSERT_LT(static_cast<std::size_t>(f.iface), C().operations.Interfaces().size());
            const InterfaceInfo& i = *C().operations.Interfaces()[static_cast<std::size_t>(f.iface)];
            const OperationInfo* op = nullptr;
            for (const auto& o : i.operations)
                if (o->position == f.position) op = o.get();
            ASSERT_NE(op, nullptr);
            ASSERT_LT(static_cast<std::size_t>(f.param), op->params.size());
            param = op->params[static_cast<std::size_t>(f.param)];
            EXPECT_EQ(i.name + "." + op->name + "." + param.name, f.example);
            EXPECT_EQ(param.typeName, f.type);
            EXPECT_EQ(param.nillable, f.nillable) << "the description's mark and the registry's differ";
            one.iface = &i;
            one.name = op->name;
        } else {
            // No operation uses the form yet: a parameter of its type with the default descriptor.
            const TypeInfo* t = C().types.Find(f.type);
            ASSERT_NE(t, nullptr) << f.type << " is not registered";
            param.name = "value";
            param.typeName = f.type;
            param.type = t;
            param.nillable = DefaultNillable(*t);
            param.typeNs = t->ns;
            if (t->kind == ValueKind::Array) param.itemName = t->itemName;
            EXPECT_EQ(param.nillable, f.nillable);
            one.iface = C().operations.Interfaces().front().get();
            one.name = "ArgForm";
        }
        ASSERT_NE(param.type, nullptr);
        one.params = {param};

        for (const Sample<V>& s : SamplesOf<V>(*param.type, scope)) {
            SCOPED_TRACE(s.what);
            ++samples;
            if (!s.expect.nil) ++valuesOfType[f.type];
            // A typed method offers no value only where the server takes none.
            if (s.expect.nil && f.iface >= 0) {
                EXPECT_TRUE(param.nillable) << "no value for a parameter not nillable";
            }
            const CallArg arg = make(s.value);
            const CallSlots laid(std::span<const CallArg>(&arg, 1));
            std::string xml;
            try {
                xml = WriteRequest(C().types, one, laid.values(), {});
            } catch (const SoapError& e) {
                ADD_FAILURE() << "refused: " << e.what();
                continue;
            }
            RequestXml r(xml);
            pugi::xml_node body = r.Operation();
            ASSERT_EQ(LocalOf(body), one.name);
            auto children = Elements(body);
            ASSERT_EQ(children.size(), 1u) << xml;
            pugi::xml_node e = children[0];
            EXPECT_EQ(LocalOf(e), param.name);
            EXPECT_EQ(NamespaceOf(e), one.iface->ns);
            EXPECT_EQ(NilOf(e), s.expect.nil) << xml;
            if (s.expect.nil) {
                EXPECT_TRUE(Elements(e).empty() && std::string(e.text().get()).empty()) << xml;
            }
            if (s.expect.text) {
                EXPECT_EQ(e.text().get(), *s.expect.text) << xml;
            }
            if (s.expect.items >= 0) {
                auto items = Elements(e);
                ASSERT_EQ(static_cast<int>(items.size()), s.expect.items) << xml;
                for (auto item : items) {
                    EXPECT_EQ(LocalOf(item), param.itemName);
                    EXPECT_EQ(NamespaceOf(item), param.type->ns);
                    EXPECT_FALSE(NilOf(item));
                }
                if (!items.empty() && s.expect.itemText) {
                    EXPECT_EQ(items[0].text().get(), *s.expect.itemText) << xml;
                }
            }
        }
    }
};

TEST(ArgForms, EveryMakerOfTheTypedCallsSuitsItsParameter) {
    ServerLogin login;
    login.Server = "127.0.0.1"; // nothing is sent
    login.Login = "operator";
    login.Password = "secret";
    SessionCore session(login);
    ResultScope scope(session);
    FormCheck check(scope);
    int forms = 0;
    ForEachArgForm([&](const ArgForm& f, auto make) {
        ++forms;
        check(f, make);
    });
    EXPECT_EQ(forms, kArgForms);
    // The forms reach every kind of parameter the typed calls take.
    for (const char* type : {"Boolean", "TXSBoolean", "Integer", "TXSInteger", "TXSLong", "Int64", "Cardinal",
                             "Word", "SmallInt", "Byte", "Double", "TXSString", "TByteSOAPArray", "TXSDateTime",
                             "guid", "SavedFieldContext", "duration", "SortOrder", "ArrayOfguid", "ArrayOfint",
                             "ArrayOfunsignedShort", "ArrayOfdateTime", "ArrayOfLogMsgType", "ArrayOfKVDayIntervals",
                             "VariableInfo2"})
        EXPECT_GT(check.valuesOfType[type], 0) << type << " has no form with a value";
    EXPECT_GE(check.samples, 2 * forms);
}

} // namespace

} // namespace arg_forms_test
