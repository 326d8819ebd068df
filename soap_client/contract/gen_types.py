#!/usr/bin/env python3
"""Turns the data-contract description (types*.txt) into C++.

    gen_types.py --out DIR types.txt [types-more.txt ...]

Writes into DIR:
  ContractClasses.h       enum classes, typed classes with their slot numbers,
                          array views (aliases of kv::soap::TArray)
  ContractTypeRows.cpp    the registration rows (kv::soap::TypeRow) and the
                          bindings that the registry build holds the typed
                          classes and enum classes against
  ContractAccessors<N>.cpp  the accessors of array and object members, split
                          into --parts files (their templates are costly to
                          compile in every file that includes the header)

Files are rewritten only when their text changes, so that an edit of the
description rebuilds only what it touches. Any fault in the description stops
the generator with file:line and a message.
"""
import argparse
import os
import re
import sys

# Fixed namespaces of .NET serialization, for ns= settings.
NS_URIS = {
    "ser": "http://schemas.microsoft.com/2003/10/Serialization/",
    "arrays": "http://schemas.microsoft.com/2003/10/Serialization/Arrays",
}
KNOWN_TOKENS = {"ser", "arrays", "service", "tempuri"}

FLAG_BITS = {
    "optional": 1, "unbounded": 2, "nillable": 4, "unqualified": 8,
    "attribute": 16, "text": 32, "any": 64, "reference": 128, "required": 0,
}

# Built-in value types: C++ getter type, getter, setter parameter, setter.
# {k} is the slot constant.
SCALARS = {
    "Boolean": ("bool", "BoolAt({k})", "bool", "SetBoolAt({k}, v)"),
    "Byte": ("uint8_t", "static_cast<uint8_t>(IntAt({k}))", "uint8_t", "SetIntAt({k}, v)"),
    "SmallInt": ("int16_t", "static_cast<int16_t>(IntAt({k}))", "int16_t", "SetIntAt({k}, v)"),
    "Word": ("uint16_t", "static_cast<uint16_t>(IntAt({k}))", "uint16_t", "SetIntAt({k}, v)"),
    "Cardinal": ("uint32_t", "static_cast<uint32_t>(IntAt({k}))", "uint32_t", "SetIntAt({k}, v)"),
    "Integer": ("int32_t", "static_cast<int32_t>(IntAt({k}))", "int32_t", "SetIntAt({k}, v)"),
    "Int64": ("int64_t", "IntAt({k})", "int64_t", "SetIntAt({k}, v)"),
    "Double": ("double", "DoubleAt({k})", "double", "SetDoubleAt({k}, v)"),
    "string": ("std::string_view", "TextAt({k})", "std::string_view", "SetTextAt({k}, v)"),
    "TXSString": ("TXSString", "StringAt({k})", "TXSString", "SetStringAt({k}, v)"),
    "TXSDecimal": ("TXSString", "StringAt({k})", "TXSString", "SetStringAt({k}, v)"),
    "TXSDuration": ("TXSString", "StringAt({k})", "TXSString", "SetStringAt({k}, v)"),
    "TXMLData": ("TXSString", "StringAt({k})", "TXSString", "SetStringAt({k}, v)"),
    "TXSBoolean": ("std::optional<bool>", "NullableBoolAt({k})", "std::optional<bool>", "SetNullableBoolAt({k}, v)"),
    "TXSInteger": ("std::optional<int32_t>", "NullableIntAt<int32_t>({k})", "std::optional<int32_t>",
                   "SetNullableIntAt({k}, v)"),
    "TXSLong": ("std::optional<int64_t>", "NullableIntAt<int64_t>({k})", "std::optional<int64_t>",
                "SetNullableIntAt({k}, v)"),
    "TXSDateTime": ("std::optional<kv::soap::DateTimeValue>", "DateTimeAt({k})",
                    "std::optional<kv::soap::DateTimeValue>", "SetDateTimeAt({k}, v)"),
    "TByteSOAPArray": ("std::string_view", "TextAt({k})", "std::string_view", "SetBytesAt({k}, v)"),
}
# Item types of arrays of built-in types: C++ item type of TArray, setter span item.
SCALAR_ITEMS = {
    "Boolean": ("bool", "bool"),
    "Byte": ("uint8_t", "uint8_t"),
    "SmallInt": ("int16_t", "int16_t"),
    "Word": ("uint16_t", "uint16_t"),
    "Cardinal": ("uint32_t", "uint32_t"),
    "Integer": ("int32_t", "int32_t"),
    "Int64": ("int64_t", "int64_t"),
    "Double": ("double", "double"),
    "string": ("std::string_view", "std::string_view"),
    "TXSString": ("TXSString", "std::string_view"),
    "TXSDateTime": ("kv::soap::DateTimeValue", "kv::soap::DateTimeValue"),
}
BUILTIN_CLASSES = {"TRemotable", "ERemotableException", "TSOAPHeader"}

CPP_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float for friend goto if inline
int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct switch template this
thread_local throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while xor
xor_eq unix linux slots signals emit foreach forever""".split())  # the last: macros of Qt and of GNU C++
# Names the typed classes inherit from kv::soap::TRemotable, or that the client
# already uses: a member or type of one of these names would hide or clash.
RESERVED = {"Class", "arena", "SlotCount", "SlotAt", "Member", "MemberType", "Stored", "StringAt", "TextAt", "BoolAt",
            "IntAt", "DoubleAt", "EnumAt", "ObjectAt", "DateTimeAt", "ArrayAt", "NullableBoolAt", "NullableIntAt",
            "EnumName", "SetAt", "kClassName", "TXSString", "TArray", "Security", "Timestamp", "UsernameToken",
            "AttributedString", "ServerFetch", "ServerLogin", "IDAdevovoService", "DeviceServerDrivers",
            "ContractTotals", "ServiceContractRegistry"}

NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class DescriptionError(Exception):
    pass


class Entry:
    def __init__(self, kind, where, **kw):
        self.kind = kind
        self.where = where
        self.__dict__.update(kw)


def fail(where, text):
    raise DescriptionError(f"{where}: {text}")


def split_settings(where, words):
    """Splits key=value settings from plain words."""
    plain, settings = [], {}
    for w in words:
        if "=" in w:
            k, v = w.split("=", 1)
            if not k or not v:
                fail(where, f"bad setting {w!r}")
            if k in settings:
                fail(where, f"{k}= given twice")
            settings[k] = v
        else:
            plain.append(w)
    return plain, settings


def check_name(where, name, what="name"):
    if not NAME_RE.match(name):
        fail(where, f"{what} {name!r} is no identifier")


def check_xml_name(where, name):
    if not re.match(r"^[A-Za-z_][A-Za-z0-9_.\-]*$", name):
        fail(where, f"XML name {name!r} is not a valid XML name")


def only(where, settings, allowed):
    for k in settings:
        if k not in allowed:
            fail(where, f"unknown setting {k}=")


def parse(paths):
    entries = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for no, raw in enumerate(f, 1):
                where = f"{os.path.basename(path)}:{no}"
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                words = line.split()
                kw, rest = words[0], words[1:]
                plain, st = split_settings(where, rest)
                if kw == "namespace":
                    if len(plain) != 1 or st:
                        fail(where, "namespace takes one token")
                    tok = plain[0]
                    if not (tok.startswith("clr:") and len(tok) > 4) and tok not in KNOWN_TOKENS:
                        fail(where, f"unknown namespace token {tok!r}")
                    entries.append(Entry("namespace", where, token=tok))
                elif kw == "class":
                    if len(plain) != 3 or plain[1] != ":":
                        fail(where, "class <Name> : <Base> xml=<XmlType>")
                    only(where, st, {"xml"})
                    if "xml" not in st:
                        fail(where, "type class without xml=")
                    check_name(where, plain[0])
                    check_name(where, plain[2], "base")
                    check_xml_name(where, st["xml"])
                    entries.append(Entry("class", where, name=plain[0], base=plain[2], xml=st["xml"]))
                elif kw == "element":
                    if len(plain) != 3 or plain[1] != ":":
                        fail(where, "element <Name> : <TypeClass> [xml=<XmlName>]")
                    only(where, st, {"xml"})
                    check_name(where, plain[0])
                    if "xml" in st:
                        check_xml_name(where, st["xml"])
                    entries.append(Entry("element", where, name=plain[0], base=plain[2], xml=st.get("xml", "")))
                elif kw == "fault":
                    if len(plain) != 1:
                        fail(where, "fault <Name>")
                    only(where, st, set())
                    check_name(where, plain[0])
                    entries.append(Entry("fault", where, name=plain[0], base="ERemotableException", xml=""))
                elif kw == "single":
                    if len(plain) not in (1, 3) or (len(plain) == 3 and plain[1] != ":"):
                        fail(where, "single <Name> [: <Base>]")
                    only(where, st, set())
                    check_name(where, plain[0])
                    entries.append(Entry("single", where, name=plain[0],
                                         base=plain[2] if len(plain) == 3 else "TRemotable", xml=""))
                elif kw == "header":
                    if len(plain) != 3 or plain[1] != ":":
                        fail(where, "header <Name> : <Base>")
                    only(where, st, set())
                    entries.append(Entry("header", where, name=plain[0], base=plain[2], xml=""))
                elif kw == "general-exception":
                    if len(plain) != 1 or st:
                        fail(where, "general-exception <XmlName>")
                    entries.append(Entry("general-exception", where, xml=plain[0]))
                elif kw == "member":
                    if len(plain) < 3:
                        fail(where, "member <Name> <Type> <flags...>")
                    only(where, st, {"xml", "items", "ns"})
                    name, typ, flags = plain[0], plain[1], plain[2:]
                    check_name(where, name)
                    check_name(where, typ, "type")
                    bits = 0
                    for fl in flags:
                        if fl not in FLAG_BITS:
                            fail(where, f"unknown flag {fl!r}")
                        if FLAG_BITS[fl] & bits:
                            fail(where, f"flag {fl} given twice")
                        bits |= FLAG_BITS[fl]
                    if "required" in flags and len(flags) > 1:
                        fail(where, "required goes alone")
                    if "xml" in st:
                        check_xml_name(where, st["xml"])
                    if "items" in st:
                        check_xml_name(where, st["items"])
                    ns = st.get("ns", "")
                    if ns and ns not in NS_URIS and "://" not in ns:
                        fail(where, f"unknown namespace token {ns!r} in ns=")
                    entries.append(Entry("member", where, name=name, type=typ, flags=bits,
                                         xml=st.get("xml", ""), items=st.get("items", ""), ns=NS_URIS.get(ns, ns)))
                elif kw == "array":
                    if len(plain) != 2:
                        fail(where, "array <Name> <ItemType> items=<ItemName> [xml=<XmlName>]")
                    only(where, st, {"items", "xml"})
                    if "items" not in st:
                        fail(where, "array without items=")
                    check_name(where, plain[0])
                    check_name(where, plain[1], "item type")
                    check_xml_name(where, st["items"])
                    if "xml" in st:
                        check_xml_name(where, st["xml"])
                    entries.append(Entry("array", where, name=plain[0], item=plain[1], items=st["items"],
                                         xml=st.get("xml", "")))
                elif kw == "enum":
                    if len(plain) != 1:
                        fail(where, "enum <Name> [xml=<XmlName>]")
                    only(where, st, {"xml"})
                    check_name(where, plain[0])
                    entries.append(Entry("enum", where, name=plain[0], xml=st.get("xml", "")))
                elif kw == "value":
                    if len(plain) != 1:
                        fail(where, "value <Name> [xml=<XmlName>]")
                    only(where, st, {"xml"})
                    check_name(where, plain[0])
                    entries.append(Entry("value", where, name=plain[0], xml=st.get("xml", "")))
                elif kw in ("string", "duration"):
                    if len(plain) != 1 or st:
                        fail(where, f"{kw} <Name>")
                    check_name(where, plain[0])
                    entries.append(Entry(kw, where, name=plain[0]))
                else:
                    fail(where, f"unknown entry {kw!r}")
    return entries


CLASS_KINDS = ("class", "element", "fault", "single", "header")


def build(entries):
    """Checks the description as a whole and lays out the classes."""
    types = {}      # name -> entry (classes, arrays, enums, string types, durations)
    classes = []    # in order
    enums = []
    arrays = []
    current = None  # class or enum that members and values attach to
    ns = None
    for e in entries:
        if e.kind == "namespace":
            ns = e.token
            current = None
            continue
        if e.kind in ("member", "value"):
            if e.kind == "member":
                if current is None or current.kind not in CLASS_KINDS:
                    fail(e.where, "member outside a class")
                if any(m.name == e.name for m in current.own):
                    fail(e.where, f"member {e.name} given twice in {current.name}")
                current.own.append(e)
            else:
                if current is None or current.kind != "enum":
                    fail(e.where, "value outside an enumeration")
                if any(v.name == e.name for v in current.values):
                    fail(e.where, f"value {e.name} given twice in {current.name}")
                current.values.append(e)
            continue
        if ns is None and e.kind != "general-exception":
            fail(e.where, "entry before the first namespace")
        e.ns = ns
        if e.kind == "general-exception":
            current = None
            continue
        if e.name in types:
            fail(e.where, f"{e.name} given twice (first at {types[e.name].where})")
        if e.name in SCALARS or e.name in BUILTIN_CLASSES:
            fail(e.where, f"{e.name} is a built-in type")
        types[e.name] = e
        if e.kind in CLASS_KINDS:
            e.own = []
            if e.base not in BUILTIN_CLASSES:
                b = types.get(e.base)
                if b is None:
                    fail(e.where, f"base {e.base} of {e.name} is not declared before it")
                if b.kind not in CLASS_KINDS:
                    fail(e.where, f"base {e.base} of {e.name} is no class")
            classes.append(e)
            current = e
        elif e.kind == "enum":
            e.values = []
            enums.append(e)
            current = e
        elif e.kind == "array":
            arrays.append(e)
            current = None
        else:
            current = None
    for en in enums:
        if not en.values:
            fail(en.where, f"enumeration {en.name} without values")
    # Types that members and items name.
    def resolve(where, name):
        if name in SCALARS:
            return "scalar"
        if name in BUILTIN_CLASSES:
            fail(where, f"{name} cannot be a value type")
        t = types.get(name)
        if t is None:
            fail(where, f"unknown type {name}")
        return t.kind
    for a in arrays:
        resolve(a.where, a.item)
    for c in classes:
        for m in c.own:
            k = resolve(m.where, m.type)
            if k == "array":
                arr = types[m.type]
                if not m.items:
                    fail(m.where, f"array member {m.name} without items=")
                if m.items != arr.items:
                    fail(m.where, f"items={m.items} differs from {arr.items} of {arr.name}")
            elif m.items:
                fail(m.where, f"items= on {m.name}, which is no array")
    # Slots: base members first.
    by = {c.name: c for c in classes}
    for c in classes:
        chain = []
        b = c
        while b is not None:
            chain.append(b)
            b = by.get(b.base)
        first = sum(len(x.own) for x in chain[1:])
        c.first_slot = first
        c.slot_count = first + len(c.own)
        c.all_names = set()
        for x in chain:
            for m in x.own:
                c.all_names.add(m.name)
    return types, classes, enums, arrays


def cpp_ident(name):
    return name + "_" if name in CPP_KEYWORDS else name


def ext_text(m):
    parts = []
    if m.xml:
        parts.append(f'ExtName="{m.xml}"')
    if m.items:
        parts.append(f'ArrayItemName="{m.items}"')
    if m.ns:
        parts.append(f'Namespace="{m.ns}"')
    return "[" + ", ".join(parts) + "]" if parts else ""


def c_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


FLAG_NAMES = [(1, "kOptional"), (2, "kUnbounded"), (4, "kNillable"), (8, "kUnqualified"), (16, "kAttribute"),
              (32, "kText"), (64, "kAny"), (128, "kReference")]


def flags_expr(bits):
    if bits == 0:
        return "0"
    return " | ".join(n for b, n in FLAG_NAMES if bits & b)


def emit_rows(entries):
    out = []
    for e in entries:
        k = e.kind
        if k == "namespace":
            out.append(f"    NamespaceRow({c_str(e.token)}),")
        elif k == "class":
            out.append(f"    TypeClassRow({c_str(e.name)}, {c_str(e.xml)}, {c_str(e.base)}),")
        elif k == "element":
            x = f", {c_str(e.xml)}" if e.xml else ""
            out.append(f"    ElementClassRow({c_str(e.name)}, {c_str(e.base)}{x}),")
        elif k == "fault":
            out.append(f"    FaultClassRow({c_str(e.name)}),")
        elif k == "single":
            out.append(f"    SingleClassRow({c_str(e.name)}, {c_str(e.base)}),")
        elif k == "header":
            out.append(f"    HeaderClassRow({c_str(e.name)}, {c_str(e.base)}),")
        elif k == "general-exception":
            out.append(f"    GeneralExceptionRow({c_str(e.xml)}),")
        elif k == "member":
            x = ext_text(e)
            x = f", {c_str(x)}" if x else ""
            out.append(f"    MemberRow({c_str(e.name)}, {c_str(e.type)}, {flags_expr(e.flags)}{x}),")
        elif k == "array":
            x = f", {c_str(e.xml)}" if e.xml else ""
            out.append(f"    ArrayRow({c_str(e.name)}, {c_str(e.item)}, {c_str(e.items)}{x}),")
        elif k == "enum":
            x = f", {c_str(e.xml)}" if e.xml else ""
            out.append(f"    EnumRow({c_str(e.name)}{x}),")
        elif k == "value":
            x = f", {c_str(e.xml)}" if e.xml else ""
            out.append(f"    ValueRow({c_str(e.name)}{x}),")
        elif k == "string":
            out.append(f"    StringTypeRow({c_str(e.name)}),")
        elif k == "duration":
            out.append(f"    DurationRow({c_str(e.name)}),")
    return out


def q(name):
    return "kv::soapclient::" + name


class Cpp:
    def __init__(self, types):
        self.types = types

    def item_types(self, item):
        """C++ item type of the TArray view and of the setter span, for an array's item type.
        A setter only reads the objects it is given, so it takes them const, as the calls do."""
        if item in SCALAR_ITEMS:
            return SCALAR_ITEMS[item]
        t = self.types[item]
        if t.kind in CLASS_KINDS:
            return q(item), "const " + q(item) + "*"
        if t.kind == "enum":
            return q(item), q(item)
        if t.kind == "string":
            return "std::string_view", "std::string_view"
        if t.kind == "duration":
            return "TXSString", "std::string_view"
        if t.kind == "array":
            inner, _ = self.item_types(t.item)
            return f"kv::soap::TArray<{inner}>", "kv::soap::Slot"
        raise DescriptionError(f"{item}: no array item type")

    def accessors(self, c, m, out_of_line):
        """Lines of the getter, stored test and setter of member m of class c.
        Accessors of array and object members are declared only; their
        definitions, which instantiate the array view and setter templates and
        need the member's class complete, go to out_of_line, so that a file
        including the header does not pay for them."""
        name = cpp_ident(m.name)
        k = f"k{m.name}"
        lines = []
        t = self.types.get(m.type)
        if m.type in SCALARS:
            gt, g, st, s = SCALARS[m.type]
            g, s = g.format(k=k), s.format(k=k)
        elif t.kind in CLASS_KINDS:
            gt = f"const {q(m.type)}*"
            g = f"static_cast<const {q(m.type)}*>(ObjectAt({k}))"
            st, s = f"const {q(m.type)}*", f"SetObjectAt({k}, static_cast<const kv::soap::TRemotable*>(v))"
        elif t.kind == "enum":
            gt, g = q(m.type), f"static_cast<{q(m.type)}>(EnumAt({k}))"
            st, s = q(m.type), f"SetEnumAt({k}, static_cast<int>(v))"
        elif t.kind == "string":
            gt, g, st, s = "std::string_view", f"TextAt({k})", "std::string_view", f"SetTextAt({k}, v)"
        elif t.kind == "duration":
            gt, g, st, s = "TXSString", f"StringAt({k})", "TXSString", f"SetStringAt({k}, v)"
        elif t.kind == "array":
            it, si = self.item_types(t.item)
            gt, g = f"kv::soap::TArray<{it}>", f"ArrayAt<{it}>({k})"
            st = f"std::span<const {si}>" if not si.endswith("*") else f"std::span<{si} const>"
            s = f"SetItemsAt({k}, v)"
        else:
            raise DescriptionError(f"{m.where}: no accessor for type {m.type}")
        if t is not None and (t.kind == "array" or t.kind in CLASS_KINDS):
            lines.append(f"    {gt} {name}() const;")
            out_of_line.append(f"{gt} {c.name}::{name}() const {{ return {g}; }}")
            out_of_line.append(f"void {c.name}::Set{m.name}({st} v) {{ {s}; }}")
            if m.flags & 1:
                lines.append(f"    bool {m.name}_Specified() const {{ return Stored({k}); }}")
            lines.append(f"    void Set{m.name}({st} v);")
            return lines
        lines.append(f"    {gt} {name}() const {{ return {g}; }}")
        if m.flags & 1:
            lines.append(f"    bool {m.name}_Specified() const {{ return Stored({k}); }}")
        lines.append(f"    void Set{m.name}({st} v) {{ {s}; }}")
        return lines


def emit_header(classes, enums, arrays, types, out_of_line):
    cpp = Cpp(types)
    h = ["// Generated by soap_client/contract/gen_types.py from the contract description. Do not edit.",
         "#pragma once",
         '#include "Remotable.h"',
         "",
         "#include <cstdint>",
         "#include <optional>",
         "#include <span>",
         "#include <string_view>",
         "",
         "namespace kv::soapclient {",
         "",
         "using kv::soap::TArray;",
         "using kv::soap::TXSString;",
         "",
         "// ---- enumerations: values in contract order, numbered from 0 (the value of an",
         "// unset member). Held against the registry when it is built.",
         ""]
    for en in enums:
        vals = ", ".join(cpp_ident(v.name) for v in en.values)
        h.append(f"enum class {en.name} : int {{ {vals} }};")
    h += ["", "// ---- classes, declared before use", ""]
    for c in classes:
        h.append(f"class {c.name};")
    h += ["", "// ---- array views", ""]
    for a in arrays:
        it, _ = cpp.item_types(a.item)
        h.append(f"using {a.name} = kv::soap::TArray<{it}>;")
    h += ["", "// ---- classes: slot numbers follow the registry's layout, base members first", ""]
    for c in classes:
        base = "kv::soap::TRemotable" if c.base in BUILTIN_CLASSES else c.base
        body = [f"class {c.name} : public {base} {{", "public:",
                f"    static constexpr const char* kClassName = {c_str(c.name)};"]
        if c.own:
            consts = ", ".join(f"k{m.name} = {c.first_slot + i}" for i, m in enumerate(c.own))
            body.append(f"    static constexpr int {consts};")
            for m in c.own:
                body += cpp.accessors(c, m, out_of_line)
        body.append("};")
        h += body
    h += ["", "} // namespace kv::soapclient", ""]
    return "\n".join(h)


def emit_rows_cpp(entries, classes, enums):
    s = ["// Generated by soap_client/contract/gen_types.py from the contract description. Do not edit.",
         '#include "ContractClasses.h"',
         '#include "ContractTable.h"',
         "",
         "#include <span>",
         "",
         "namespace kv::soapclient {",
         "",
         "using namespace kv::soap;",
         "",
         "namespace {",
         "",
         "constexpr TypeRow kTypeRows[] = {"]
    s += emit_rows(entries)
    s += ["};", "",
          "// Slot count of every typed class, and the last member's slot with its name.",
          "constexpr ClassBinding kClassBindings[] = {"]
    for c in classes:
        last = c.own[-1].name if c.own else ""
        slot = f"{c.name}::k{last}" if c.own else "-1"
        s.append(f"    {{{c_str(c.name)}, {c.slot_count}, {slot}, {c_str(last)}}},")
    s += ["};", "",
          "// Value count of every enum class, and its last value with its name.",
          "constexpr EnumBinding kEnumBindings[] = {"]
    for en in enums:
        last = en.values[-1].name
        s.append(f"    {{{c_str(en.name)}, {len(en.values)}, static_cast<int>({en.name}::{cpp_ident(last)}), "
                 f"{c_str(last)}}},")
    s += ["};", "", "} // namespace", "",
          "std::span<const TypeRow> DataContractTypeRows() { return kTypeRows; }",
          "std::span<const ClassBinding> DataContractClassBindings() { return kClassBindings; }",
          "std::span<const EnumBinding> DataContractEnumBindings() { return kEnumBindings; }",
          "", "} // namespace kv::soapclient", ""]
    return "\n".join(s)


def emit_accessor_parts(defs, parts):
    """The out-of-line accessors, split into files that compile in parallel."""
    out = []
    per = (len(defs) + parts - 1) // parts if defs else 0
    for i in range(parts):
        chunk = defs[i * per:(i + 1) * per]
        out.append("\n".join(["// Generated by soap_client/contract/gen_types.py from the contract description. Do not edit.",
                               '#include "ContractClasses.h"', "", "namespace kv::soapclient {", ""] + chunk +
                              ["", "} // namespace kv::soapclient", ""]))
    return out


def check_cpp_names(classes, enums, arrays):
    seen = {}
    for t in list(classes) + list(enums) + list(arrays):
        if t.name in RESERVED or t.name in CPP_KEYWORDS:
            fail(t.where, f"{t.name} clashes with a name the client already uses")
        seen[t.name] = t
    for c in classes:
        for m in c.own:
            if m.name in RESERVED or m.name == c.name or "Set" + m.name in RESERVED:
                fail(m.where, f"member {m.name} clashes with a name of its class")
            if m.name + "_Specified" in c.all_names or "k" + m.name == "kClassName":
                fail(m.where, f"member {m.name} clashes with a generated accessor")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--check", action="store_true", help="check the description only, write nothing")
    ap.add_argument("--parts", type=int, default=3, help="files the out-of-line accessors are split into")
    ap.add_argument("description", nargs="+")
    args = ap.parse_args()
    try:
        entries = parse(args.description)
        types, classes, enums, arrays = build(entries)
        check_cpp_names(classes, enums, arrays)
        out_of_line = []
        header = emit_header(classes, enums, arrays, types, out_of_line)
        rows = emit_rows_cpp(entries, classes, enums)
        parts = emit_accessor_parts(out_of_line, args.parts)
    except DescriptionError as e:
        print(f"gen_types.py: {e}", file=sys.stderr)
        return 1
    if args.check:
        return 0
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, "ContractClasses.h"), header)
    write_if_changed(os.path.join(args.out, "ContractTypeRows.cpp"), rows)
    for i, text in enumerate(parts, 1):
        write_if_changed(os.path.join(args.out, f"ContractAccessors{i}.cpp"), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
