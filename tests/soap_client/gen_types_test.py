#!/usr/bin/env python3
"""Faults in a contract description stop the generator with file:line and what is wrong."""
import os
import subprocess
import sys
import tempfile
import unittest

GEN = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../soap_client/contract/gen_types.py")

GOOD = """namespace clr:A
class X2 : TRemotable xml=X
  member Name_ TXSString optional nillable xml=Name
  member Items ArrayOfX optional nillable items=X
element X : X2
array ArrayOfX X2 items=X
enum E
  value V
"""


def run(text):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "types.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        p = subprocess.run([sys.executable, GEN, "--out", os.path.join(d, "out"), path], capture_output=True, text=True)
        files = sorted(os.listdir(os.path.join(d, "out"))) if os.path.isdir(os.path.join(d, "out")) else []
        return p.returncode, p.stderr.strip(), files


class Faults(unittest.TestCase):
    CASES = [
        ("class given twice", GOOD + "class X2 : TRemotable xml=Y\n", "types.txt:9: X2 given twice (first at types.txt:2)"),
        ("unknown member type", GOOD.replace("TXSString", "TXSStrnig"), "types.txt:3: unknown type TXSStrnig"),
        ("base after the derived class", "namespace clr:A\nclass B2 : A2 xml=B\nclass A2 : TRemotable xml=A\n",
         "types.txt:2: base A2 of B2 is not declared before it"),
        ("member outside a class", "namespace clr:A\nenum E\n  value V\n  member M TXSString optional\n",
         "types.txt:4: member outside a class"),
        ("value outside an enumeration", "namespace clr:A\nclass X2 : TRemotable xml=X\n  value V\n",
         "types.txt:3: value outside an enumeration"),
        ("unknown namespace token", "namespace serialisation\nstring guid\n", "types.txt:1: unknown namespace token"),
        ("unknown flag", GOOD.replace("optional nillable xml", "optinal nillable xml"), "types.txt:3: unknown flag 'optinal'"),
        ("item name differs from the array's", GOOD.replace("items=X\nelement", "items=Y\nelement"),
         "types.txt:4: items=Y differs from X of ArrayOfX"),
        ("array member without item name", GOOD.replace(" items=X\nelement", "\nelement"),
         "types.txt:4: array member Items without items="),
        ("type class without XML name", "namespace clr:A\nclass X2 : TRemotable\n", "types.txt:2: type class without xml="),
        ("member given twice", GOOD.replace("element X", "  member Items TXSString optional\nelement X"),
         "types.txt:5: member Items given twice in X2"),
        ("enumeration without values", "namespace clr:A\nenum E\n", "types.txt:2: enumeration E without values"),
        ("member hiding an accessor of the runtime", "namespace clr:A\nclass X2 : TRemotable xml=X\n  member Class TXSString optional\n",
         "types.txt:3: member Class clashes"),
    ]

    def test_faults_are_reported_where_they_are(self):
        for name, text, want in self.CASES:
            with self.subTest(name):
                rc, err, files = run(text)
                self.assertEqual(rc, 1, err)
                self.assertIn(want, err)
                self.assertEqual(files, [], "nothing written")

    def test_good_description_generates(self):
        rc, err, files = run(GOOD)
        self.assertEqual(rc, 0, err)
        self.assertIn("ContractClasses.h", files)
        self.assertIn("ContractTypeRows.cpp", files)

    def test_keyword_values_get_an_underscore(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "types.txt")
            with open(path, "w") as f:
                f.write("namespace clr:A\nenum E\n  value delete\n  value Fine\n")
            self.assertEqual(subprocess.run([sys.executable, GEN, "--out", d, path]).returncode, 0)
            with open(os.path.join(d, "ContractClasses.h")) as f:
                self.assertIn("enum class E : int { delete_, Fine };", f.read())


if __name__ == "__main__":
    unittest.main()
