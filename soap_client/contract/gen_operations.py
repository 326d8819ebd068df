#!/usr/bin/env python3
"""Generates the operation side of the server contract from operations.txt.

    gen_operations.py --operations operations.txt --out DIR [--types F ...]
                      [--types-include HEADER] [--parts N]

Writes into DIR:
  ContractOperations.cpp   the operation rows of every interface (ServiceOperationRows)
  ServiceInterfaces.h      one class per interface with one typed method per operation
  ServiceCalls<k>.cpp      the methods' bodies, split in N files that compile apart
  ContractArgForms.h       every distinct way the methods turn a parameter into a
                           call argument, with the maker exactly as they write it
                           and a parameter that uses it (for the tests)

The types descriptions (types*.txt) say what kind each type name is (class,
array with its item type, enumeration, text type). An operation gets a typed
method when every type it names is known; the rows list every operation
whatever the types, and the registry reports names that do not resolve.
Each method is one call into SessionCore::Call with its arguments laid out as
CallArg values, so the bodies stay small.
"""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # import from the source tree without leaving a cache there
import gen_types  # the types descriptions' parser, C++ keywords, file writer

# Types built into the runtime: C++ parameter type, argument maker, result type, result reader.
SCALARS = {
    'Integer': ('int32_t', 'arg::Integer', 'int32_t', 'static_cast<int32_t>(result::Integer({}))'),
    'Int64': ('int64_t', 'arg::Integer', 'int64_t', 'result::Integer({})'),
    'Cardinal': ('uint32_t', 'arg::Integer', 'uint32_t', 'static_cast<uint32_t>(result::Integer({}))'),
    'Word': ('uint16_t', 'arg::Integer', 'uint16_t', 'static_cast<uint16_t>(result::Integer({}))'),
    'SmallInt': ('int16_t', 'arg::Integer', 'int16_t', 'static_cast<int16_t>(result::Integer({}))'),
    'Byte': ('uint8_t', 'arg::Integer', 'uint8_t', 'static_cast<uint8_t>(result::Integer({}))'),
    'Boolean': ('bool', 'arg::Boolean', 'bool', 'result::Boolean({})'),
    'Double': ('double', 'arg::Double', 'double', 'result::Double({})'),
    'TXSString': ('TXSString', 'arg::String', 'std::optional<std::string>', 'result::OptText({})'),
    'TXSInteger': ('std::optional<int32_t>', 'arg::Optional', None, None),
    'TXSLong': ('std::optional<int64_t>', 'arg::Optional', None, None),
    'TXSBoolean': ('std::optional<bool>', 'arg::Optional', None, None),
    'TByteSOAPArray': ('std::string_view', 'arg::Bytes', 'std::string', 'result::Text({})'),
}
# Built-in parameter types that are nillable unless an operation's mark departs
# (the registry's DefaultNillable, which holds classes and arrays nillable too).
NILLABLE_SCALARS = {'TXSString', 'TXSInteger', 'TXSLong', 'TXSBoolean', 'TByteSOAPArray'}
# Reserved words of the wire that the client names with a trailing underscore,
# and C++ keywords.
RENAMED = {'name', 'message', 'property', 'type', 'begin', 'end'}
CPP_KEYWORDS = gen_types.CPP_KEYWORDS


def fail(msg):
    sys.exit('gen_operations.py: ' + msg)


class Op:
    def __init__(self, iface, index, position, name, result, rnil, rns, line):
        self.iface, self.index, self.position, self.name = iface, index, position, name
        self.result, self.rnil, self.rns, self.line = result, rnil, rns, line
        self.params = []


def read_operations(path):
    ifaces = []  # (name, token, count, actions, ops)
    cur = None
    last = None
    for n, raw in enumerate(open(path, encoding='utf-8'), 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        w = line.split()
        where = '%s:%d' % (path, n)
        if w[0] == 'interface' and len(w) == 4:
            cur = (w[1], w[2], int(w[3]), [], [])
            ifaces.append(cur)
            last = None
        elif w[0] == 'action' and len(w) == 4 and cur:
            cur[3].append((int(w[1]), int(w[2]), w[3]))
        elif w[0] == 'function' and len(w) == 6 and cur:
            last = Op(cur[0], len(ifaces) - 1, int(w[1]), w[2], w[3], w[4], w[5], where)
            cur[4].append(last)
        elif w[0] == 'procedure' and len(w) == 3 and cur:
            last = Op(cur[0], len(ifaces) - 1, int(w[1]), w[2], '', '', '', where)
            cur[4].append(last)
        elif w[0] == 'param' and len(w) == 5 and last:
            last.params.append((w[1], w[2], w[3], w[4]))
        else:
            fail('%s: cannot read "%s"' % (where, line))
        for mark in ([w[3]] if w[0] == 'param' else [w[4]] if w[0] == 'function' else []):
            if mark.rstrip('!') not in ('nil', '-'):
                fail('%s: nillable mark "%s" is neither "nil" nor "-"' % (where, mark))
    return ifaces


def read_types(paths):
    """Kind of every type name the descriptions declare:
    name -> ('class'|'enum'|'text'|'array'|'duration', array item type or None)."""
    try:
        entries = gen_types.parse(paths)
    except gen_types.DescriptionError as e:
        fail(str(e))
    kind_of = {'class': 'class', 'element': 'class', 'fault': 'class', 'single': 'class', 'header': 'class',
               'enum': 'enum', 'string': 'text', 'duration': 'duration', 'array': 'array'}
    kinds = {}
    for e in entries:
        if e.kind in kind_of:
            kinds.setdefault(e.name, (kind_of[e.kind], e.item if e.kind == 'array' else None))
    kinds.setdefault('string', ('text', None))
    return kinds


def ident(wire):
    return wire + '_' if wire in RENAMED or wire in CPP_KEYWORDS else wire


class Typing:
    """C++ types of parameters and results, or None when a type is unknown."""

    def __init__(self, kinds):
        self.kinds = kinds
        self.classes, self.enums = set(), set()

    def item(self, array):
        """(argument form, C++ span item, C++ TArray item) of an array type's items."""
        k = self.kinds.get(array)
        if not k or k[0] != 'array':
            return None
        it = k[1]
        ik = self.kinds.get(it)
        if it == 'Integer':
            return ('Int32', 'int32_t', 'int32_t')
        if it == 'Word':
            return ('Word', 'uint16_t', 'uint16_t')
        if it == 'TXSDateTime':
            return ('Times', 'DateTimeValue', 'DateTimeValue')
        if it == 'TXSString':
            return ('Texts', 'std::string_view', 'TXSString')
        if it == 'string' or (ik and ik[0] == 'text'):
            return ('Texts', 'std::string_view', 'std::string_view')
        if ik and ik[0] == 'class':
            self.classes.add(it)
            return ('Objects', 'const %s* const' % it, it)
        if ik and ik[0] == 'enum':
            self.enums.add(it)
            return ('Enums', it, it)
        if ik and ik[0] == 'array':
            inner = self.item(it)
            if inner and inner[2]:
                return (None, None, 'TArray<%s>' % inner[2])  # read only: no argument form
        return None

    def param(self, t, nil):
        """(C++ parameter type, argument expression with {} for the identifier)"""
        if t in SCALARS:
            cpp, mk = SCALARS[t][0], SCALARS[t][1]
            return cpp, mk + '({})'
        if t == 'TXSDateTime':
            if nil.startswith('nil'):
                return 'std::optional<DateTimeValue>', 'arg::Time({})'
            return 'const DateTimeValue&', 'arg::Time({})'
        k = self.kinds.get(t)
        if not k:
            return None
        if k[0] == 'text':
            return 'std::string_view', 'arg::Text({})'
        if k[0] == 'duration':
            return 'TXSString', 'arg::String({})'
        if k[0] == 'class':
            self.classes.add(t)
            return 'const %s*' % t, 'arg::Object({})'
        if k[0] == 'enum':
            self.enums.add(t)
            return t, 'arg::Enum({})'
        if k[0] == 'array':
            it = self.item(t)
            if not it:
                return None
            form, cpp, _ = it
            if form is None:
                return None
            if form == 'Objects':
                return 'std::span<%s>' % cpp, 'arg::Objects({})'
            if form == 'Enums':
                return 'std::span<const %s>' % cpp, 'arg::Enums({})'
            return 'std::span<const %s>' % cpp, {'Int32': 'arg::Ints({})', 'Word': 'arg::Words({})',
                                                 'Times': 'arg::Times({})', 'Texts': 'arg::Texts({})'}[form]
        return None

    def result(self, t, nil):
        """(C++ result type, keep in scope, reader expression with {} for the slot)"""
        if t in SCALARS and SCALARS[t][2]:
            return SCALARS[t][2], False, SCALARS[t][3]
        k = self.kinds.get(t)
        if not k:
            return None
        if k[0] == 'text':
            if nil.startswith('nil'):
                return 'std::optional<std::string>', False, 'result::OptText({})'
            return 'std::string', False, 'result::Text({})'
        if k[0] == 'class':
            self.classes.add(t)
            return 'const %s*' % t, True, 'result::Object<%s>({})' % t
        if k[0] == 'array':
            it = self.item(t)
            if not it or not it[2]:
                return None
            return 'TArray<%s>' % it[2], True, 'result::Array<%s>({})' % it[2]
        return None


def rows(ifaces):
    out = []
    for name, token, count, actions, ops in ifaces:
        out.append('    InterfaceRow("%s", "%s", %d),' % (name, token, count))
        for a, b, pat in actions:
            out.append('    ActionRow(%d, %d, "%s"),' % (a, b, pat))
        for op in ops:
            nil = ''
            if op.rnil.endswith('!'):
                nil = ', ' + ('kNilYes' if op.rnil.startswith('nil') else 'kNilNo')
            if op.rns.endswith('!'):
                fail('%s: a result namespace of its own has no row form' % op.line)
            out.append('    OperationRowOf(%d, "%s", "%s"%s),' % (op.position, op.name, op.result, nil))
            for pn, pt, pnil, pns in op.params:
                extra = ''
                if pnil.endswith('!') or pns.endswith('!'):
                    n = 'kNilDefault'
                    if pnil.endswith('!'):
                        n = 'kNilYes' if pnil.startswith('nil') else 'kNilNo'
                    extra = ', %s' % n + (', "%s"' % pns.rstrip('!') if pns.endswith('!') else '')
                out.append('    ParamRow("%s", "%s"%s),' % (pn, pt, extra))
    return out


def arg_forms(forms, typing, types_include):
    """The header of every distinct argument form of the typed methods, each
    with its maker written exactly as the methods write it (the same format of
    the same expression), then one type of each form that no operation uses
    yet (a built-in type, durations, an array of another item form)."""
    def form_of(t, nil):
        if t in SCALARS:
            return t
        if t == 'TXSDateTime':
            return (t, nil)
        k = typing.kinds.get(t)
        if k and k[0] == 'array':
            it = typing.item(t)
            return ('array', it[0] if it else None)
        return k[0] if k else None

    def default_nil(t):
        k = typing.kinds.get(t)
        return t in NILLABLE_SCALARS or bool(k and k[0] in ('array', 'class'))

    rows = list(forms.items())
    covered = {form_of(key[0], key[3]) for key in forms}
    for t in list(SCALARS) + ['TXSDateTime'] + list(typing.kinds):
        for nil in ((False, True) if t == 'TXSDateTime' else (default_nil(t),)):
            if form_of(t, nil) in covered:
                continue
            p = typing.param(t, 'nil' if nil else '-')
            if not p:
                continue
            covered.add(form_of(t, nil))
            rows.append(((t, p[0], p[1], nil), (-1, 0, -1, '')))
    lines = []
    for (t, cpp, mk, nil), (iface, position, k, example) in rows:
        lines.append('    visit(ArgForm{"%s", "%s", "%s", %s, %d, %d, %d, "%s"},\n'
                     '          +[](%s v) -> CallArg { return %s; });'
                     % (t, cpp, mk, 'true' if nil else 'false', iface, position, k, example, cpp, mk.format('v')))
    return ('#pragma once\n'
            '// Every distinct way the typed methods turn a parameter into a call argument:\n'
            '// the contract type, the C++ parameter type and the argument maker exactly\n'
            '// as the methods write it, with the first parameter of an operation that\n'
            '// uses it; then, without one, a type of each form that no operation uses yet.\n'
            '// Tests hold every maker against the request writer\'s check of its parameter.\n'
            '#include "ServiceInterfaces.h"\n#include "%s"\n\n'
            'namespace kv::soapclient {\n\n'
            'struct ArgForm {\n'
            '    const char* type;    // contract type of the parameter\n'
            '    const char* cppType; // C++ parameter type of the typed methods\n'
            '    const char* maker;   // the argument expression, {} standing for the parameter\n'
            '    bool nillable;       // the parameter\'s nillable mark\n'
            '    int iface;           // the example: interface in registration order, -1 for none\n'
            '    int position;        // position of its operation\n'
            '    int param;           // index of the parameter in the operation\n'
            '    const char* example; // Interface.Operation.parameter\n'
            '};\n\n'
            'inline constexpr int kArgForms = %d;\n\n'
            '// Calls visit(form, make) for every form in turn, `make` being a\n'
            '// CallArg (*)(P) with P the C++ parameter type.\n'
            'template <class Visit>\n'
            'void ForEachArgForm(Visit&& visit) {\n%s\n}\n\n'
            '} // namespace kv::soapclient\n' % (types_include, len(rows), '\n'.join(lines)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--operations', required=True)
    ap.add_argument('--types', nargs='*', default=[])
    ap.add_argument('--types-include', default='DAdevovoService.h')
    ap.add_argument('--out', required=True)
    ap.add_argument('--parts', type=int, default=4)
    a = ap.parse_args()

    ifaces = read_operations(a.operations)
    for name, token, count, actions, ops in ifaces:
        if len(ops) != count:
            fail('%s lists %d operations, declares %d' % (name, len(ops), count))
    typing = Typing(read_types([t for t in a.types if os.path.exists(t)]))

    head = '// Generated by soap_client/contract/gen_operations.py from operations.txt; do not edit.\n'
    os.makedirs(a.out, exist_ok=True)

    def write(name, text):
        gen_types.write_if_changed(os.path.join(a.out, name), text)  # unchanged: nothing recompiles

    rows_text = '\n'.join(rows(ifaces))

    # Typed methods.
    decls = {}   # interface -> [declaration lines]
    bodies = []  # (interface, definition text)
    untyped = []
    forms = {}   # (type, C++ type, maker, nillable) -> (interface index, position, parameter index, example)
    for name, token, count, actions, ops in ifaces:
        decls[name] = []
        for op in ops:
            ps = []
            ok = True
            for pn, pt, pnil, pns in op.params:
                p = typing.param(pt, pnil)
                if not p:
                    ok = False
                    break
                ps.append((ident(pn), p[0], p[1]))
            if op.result:
                r = typing.result(op.result, op.rnil)
                ok = ok and r is not None
            else:
                r = ('void', False, None)
            if not ok:
                untyped.append('%s.%s' % (name, op.name))
                continue
            for k, (pn, pt, pnil, pns) in enumerate(op.params):
                forms.setdefault((pt, ps[k][1], ps[k][2], pnil.startswith('nil')),
                                 (op.index, op.position, k, '%s.%s.%s' % (name, op.name, pn)))
            sig = '%s(%s)' % (op.name, ', '.join('%s %s' % (cpp, i) for i, cpp, _ in ps))
            decls[name].append('    %s %s;' % (r[0], sig))
            args = '{}'
            pre = ''
            if ps:
                pre = '    const CallArg a[] = {%s};\n' % ', '.join(mk.format(i) for i, _, mk in ps)
                args = 'a'
            call = 's_.Call(%d, %d, %s, %s)' % (op.index, op.position, args, 'true' if r[1] else 'false')
            if r[2]:
                body = pre + '    return ' + r[2].format(call) + ';\n'
            else:
                body = pre + '    ' + call + ';\n'
            bodies.append('%s %s::%s {\n%s}\n' % (r[0], name, sig, body))

    h = [head, '#pragma once\n',
         '// The service interfaces of the contract, one typed method per operation.\n',
         '// A method sends its arguments as the operation\'s parameters, in order,\n',
         '// and returns the result read as its type; see SessionCore.h for where\n',
         '// results live and what errors a call raises.\n',
         '#include "SessionCore.h"\n\n#include <cstdint>\n#include <optional>\n#include <span>\n',
         '#include <string>\n#include <string_view>\n\nnamespace kv::soapclient {\n\n']
    for c in sorted(typing.classes):
        h.append('class %s;\n' % c)
    for e in sorted(typing.enums):
        h.append('enum class %s : int;\n' % e)
    for name, token, count, actions, ops in ifaces:
        h.append('\nclass %s {\npublic:\n    explicit %s(SessionCore& session) : s_(session) {}\n' % (name, name))
        h.append('\n'.join(decls[name]) + ('\n' if decls[name] else ''))
        h.append('\nprivate:\n    SessionCore& s_;\n};\n')
    h.append('\n// Operations without a typed method (a type they name is not described): %d\n' % len(untyped))
    h.append('inline constexpr int kUntypedOperations = %d;\n' % len(untyped))
    h.append('\n} // namespace kv::soapclient\n')
    write('ServiceInterfaces.h', ''.join(h))

    # The calls see the classes declared only; the rows file sees them whole and
    # holds each to what the calls rely on.
    checks = ''.join('static_assert(std::is_base_of_v<TRemotable, %s> && std::is_standard_layout_v<%s>);\n' % (c, c)
                     for c in sorted(typing.classes))
    write('ContractOperations.cpp', head + '#include "ServiceInterfaces.h"\n#include "%s"\n\n#include <type_traits>\n\n'
          'namespace kv::soapclient {\n\nusing namespace kv::soap;\n\n'
          '// Objects of these classes are TRemotable objects: one base, no data of their own.\n' % a.types_include +
          checks + '\nnamespace {\n\nconstexpr OperationRow kOperationRows[] = {\n' + rows_text +
          '\n};\n\n} // namespace\n\n'
          'std::span<const OperationRow> ServiceOperationRows() { return kOperationRows; }\n\n'
          '} // namespace kv::soapclient\n')

    write('ContractArgForms.h', head + arg_forms(forms, typing, a.types_include))

    parts = max(1, a.parts)
    per = (len(bodies) + parts - 1) // parts if bodies else 0
    for k in range(parts):
        chunk = bodies[k * per:(k + 1) * per] if per else []
        write('ServiceCalls%d.cpp' % k, head + '#include "ServiceInterfaces.h"\n\n'
              'namespace kv::soapclient {\n\n' + '\n'.join(chunk) +
              ('\n' if chunk else '') + '} // namespace kv::soapclient\n')
    k = parts
    while os.path.exists(os.path.join(a.out, 'ServiceCalls%d.cpp' % k)):  # parts of an earlier split
        os.remove(os.path.join(a.out, 'ServiceCalls%d.cpp' % k))
        k += 1
    for name in untyped:
        print('gen_operations.py: no typed method for %s (a type is not described)' % name, file=sys.stderr) \
            if os.environ.get('KV_GEN_VERBOSE') else None


if __name__ == '__main__':
    main()
