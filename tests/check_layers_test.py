#!/usr/bin/env python3
"""The layer check on small trees: each fault it must report, and what it must let pass."""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402


def layer(target, files, public=(), private=()):
    return {"target": target, "files": list(files), "public": list(public), "private": list(private)}


# base <- lib <- app, and a unit test of app. Each case overrides files or
# targets of this tree.
BASE_FILES = {
    "src/base/b.h": "#pragma once\n#include <string>\n",
    "src/base/b.cpp": '#include "base/b.h"\n',
    "src/lib/l.h": '#pragma once\n#include "base/b.h"\n',
    "src/lib/l.cpp": '#include "lib/l.h"\n#include <boost/asio/post.hpp>\n',
    "src/app/a.cpp": '#include "lib/l.h"\n',
    "tests/unit/app/support.h": "#pragma once\n",
    "tests/unit/app/a_test.cpp": '#include "support.h"\n#include "base/b.h"\n#include "app/a.cpp"\n',
}
BASE_TARGETS = [
    layer("gw_asio", []),
    layer("gw_base", ["src/base/b.h", "src/base/b.cpp"]),
    layer("gw_lib", ["src/lib/l.h", "src/lib/l.cpp"], public=["gw_base"], private=["gw_asio"]),
    layer("gw_app", ["src/app/a.cpp"], private=["gw_lib"]),
    layer("unit_app", ["tests/unit/app/support.h", "tests/unit/app/a_test.cpp"], private=["gw_app"]),
]


def run(files=None, targets=None):
    tree = dict(BASE_FILES, **(files or {}))
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in tree.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return check_layers.check(targets if targets is not None else BASE_TARGETS, root.resolve())


def replace(targets, name, **fields):
    return [dict(t, **fields) if t["target"] == name else t for t in targets]


class CheckLayersTest(unittest.TestCase):
    def test_declared_tree_passes(self):
        # Includes of direct arrows, a test reaching a library below its own
        # and its own test support, Asio where it is linked.
        self.assertEqual(run(), [])

    def test_arrows_used_indirectly_pass(self):
        # Asio's TLS headers are the use of OpenSSL and Asio as well as of
        # the TLS library; a library without headers is taken on trust; a
        # test uses its arrow through anything the library reaches.
        files = {"src/lib/l.cpp": '#include "lib/l.h"\n#include <boost/asio/ssl/stream.hpp>\n',
                 "tests/unit/app/a_test.cpp": '#include "base/b.h"\n'}
        targets = replace(BASE_TARGETS, "gw_lib", public=["gw_base"],
                          private=["gw_beast", "gw_asio", "OpenSSL::SSL", "OpenSSL::Crypto", "Threads::Threads"])
        targets.append(layer("gw_beast", []))
        self.assertEqual(run(files, targets), [])

    def test_reports_each_fault(self):
        cases = [
            ("include of a library not linked",
             {"src/app/a.cpp": '#include "lib/l.h"\n#include "base/b.h"\n'}, None,
             'src/app/a.cpp: includes "base/b.h" of gw_base, which gw_app does not link'),
            ("header includes a PRIVATE arrow",
             {"src/lib/l.h": '#pragma once\n#include "base/b.h"\n'},
             replace(BASE_TARGETS, "gw_lib", public=[], private=["gw_base", "gw_asio"]),
             'src/lib/l.h: a header of gw_lib includes "base/b.h" of gw_base, linked only PRIVATE'),
            ("Asio in a library that does not link it",
             {"src/base/b.cpp": '#include "base/b.h"\n#include <boost/asio/awaitable.hpp>\n'}, None,
             "src/base/b.cpp: includes <boost/asio/awaitable.hpp> but gw_base does not link gw_asio"),
            ("Beast needs its own library, not Asio's",
             {"src/lib/l.cpp": '#include "lib/l.h"\n#include <boost/beast/http.hpp>\n'}, None,
             "src/lib/l.cpp: includes <boost/beast/http.hpp> but gw_lib does not link gw_beast"),
            ("ISA-L in a library that does not link it",
             {"src/lib/l.cpp": '#include "lib/l.h"\n#include <isa-l/igzip_lib.h>\n'}, None,
             "src/lib/l.cpp: includes <isa-l/igzip_lib.h> but gw_lib does not link PkgConfig::ISAL"),
            ("header of no target",
             {"src/lib/extra.h": "#pragma once\n"}, None,
             "src/lib/extra.h: in no target"),
            ("include of a header no target holds",
             {"src/app/a.cpp": '#include "lib/l.h"\n#include "lib/gone.h"\n'}, None,
             'src/app/a.cpp: includes "lib/gone.h", which no target holds'),
            ("cycle",
             None, replace(BASE_TARGETS, "gw_base", private=["gw_app"]),
             "cycle: gw_app -> gw_lib -> gw_base -> gw_app"),
            ("file in two targets",
             None, replace(BASE_TARGETS, "gw_app", files=["src/app/a.cpp", "src/lib/l.cpp"]),
             "src/lib/l.cpp: in both gw_lib and gw_app"),
            ("test includes a library its executable does not reach",
             {"src/other/o.h": "#pragma once\n",
              "tests/unit/app/a_test.cpp": '#include "other/o.h"\n'},
             BASE_TARGETS + [layer("gw_other", ["src/other/o.h"])],
             'tests/unit/app/a_test.cpp: includes "other/o.h" of gw_other, which unit_app does not link'),
            ("arrow to a library no file includes",
             None, replace(BASE_TARGETS, "gw_app", private=["gw_lib", "gw_base"]),
             "gw_app -> gw_base: declared, but no file of gw_app includes a header of it"),
            ("arrow to an external library no file includes",
             None, replace(BASE_TARGETS, "gw_base", private=["ZLIB::ZLIB"]),
             "gw_base -> ZLIB::ZLIB: declared, but no file of gw_base includes a header of it"),
            ("OpenSSL's TLS library where only its cryptography is included",
             {"src/base/b.cpp": '#include "base/b.h"\n#include <openssl/evp.h>\n'},
             replace(BASE_TARGETS, "gw_base", private=["OpenSSL::SSL", "OpenSSL::Crypto"]),
             "gw_base -> OpenSSL::SSL: declared, but no file of gw_base includes a header of it"),
            ("test linking a library whose reach it never includes",
             {"tests/unit/app/a_test.cpp": '#include "support.h"\n'}, None,
             "unit_app -> gw_app: declared, but no file of unit_app includes a header of it"),
        ]
        for name, files, targets, fault in cases:
            with self.subTest(name):
                self.assertIn(fault, run(files, targets))


if __name__ == "__main__":
    unittest.main()
