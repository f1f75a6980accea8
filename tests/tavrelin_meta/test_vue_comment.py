"""comment_vue_file: golden pages in and out."""

from __future__ import annotations

import pytest

from tavrelin_meta.tools.scaffold_writer import ScaffoldWriter

CASES = {
    "template, script and style": (
        (
            "<template>\n  <div>\n    <!-- note -->\n    <span>{{ a }}</span>\n  </div>\n</template>\n\n"
            "<script>\n/* block */\nexport default {}\n</script>\n<style>\n.a { color: red; }  \n</style>\n"
        ),
        (
            "<!--<template>-->\n<!--  <div>-->\n    <!-- note -->\n<!--    <span>{{ a }}</span>-->\n"
            "<!--  </div>-->\n<!--</template>-->\n\n"
            "<script>\n/* block */\n// export default {}\n</script>\n<style>\n// .a { color: red; }\n</style>\n"
        ),
    ),
    "blank lines kept, last line converted gains a line feed": (
        "<template>\n  \n\t<p>x</p>\n</template>\n<script>\n   \nlet a = 1",
        "<!--<template>-->\n  \n<!--\t<p>x</p>-->\n<!--</template>-->\n<script>\n   \n// let a = 1\n",
    ),
    "CR-LF read as LF, last copied line keeps no line end": (
        "<template>\r\n<p/>\r\n</template>\r\n<script>\r\nx\r</script>",
        "<!--<template>-->\n<!--<p/>-->\n<!--</template>-->\n<script>\n// x\n</script>",
    ),
    "open comments are copied up to their end": (
        (
            "<template>\n  <!-- open\n  <still/>\n  end -->\n  <b>x</b>\n</template>\n"
            "<script>\n/* start\n still\n */\ncode()\n</script>\n"
        ),
        (
            "<!--<template>-->\n  <!-- open\n  <still/>\n  end -->\n<!--  <b>x</b>-->\n<!--</template>-->\n"
            "<script>\n/* start\n still\n */\n// code()\n</script>\n"
        ),
    ),
    "a line before the template meets depth zero": (
        "<script setup>\nconst a = 1\n</script>\n<template>\n  <p>x</p>\n</template>\n",
        "<script setup>\n<!--const a = 1-->\n</script>\n<!--<template>-->\n//   <p>x</p>\n// </template>\n",
    ),
    "byte-order mark before the template": (
        "\ufeff<template>\n<p>x</p>\n</template>\n",
        "<!--\ufeff<template>-->\n// <p>x</p>\n// </template>\n",
    ),
    "a nested template on one line leaves the depth raised": (
        '<template>\n  <template v-if="a"><i/></template>\n</template>\n<script>\nx()\n/* c */\n</script>\n',
        (
            '<!--<template>-->\n<!--  <template v-if="a"><i/></template>-->\n<!--</template>-->\n'
            "<script>\n<!--x()-->\n<!--/* c */-->\n</script>\n"
        ),
    ),
    "a closing tag behind markup does not close": (
        "<template>\n<p>x</p></template>\n<style>\ny\n</style>\n",
        "<!--<template>-->\n<!--<p>x</p></template>-->\n<style>\n<!--y-->\n</style>\n",
    ),
    "blank, tag and template closing lines still count inside an open comment": (
        "<template>\n  <!-- open\n</template>\n  still -->\n<script>\n/* open\n\n</script>\nx */\ny\n",
        "<!--<template>-->\n  <!-- open\n<!--</template>-->\n  still -->\n<script>\n/* open\n\n</script>\nx */\n// y\n",
    ),
    "script and style tag lines inside the template are copied": (
        "<template>\n  <script type=x>\n  <style>\n</template>\n",
        "<!--<template>-->\n  <script type=x>\n  <style>\n<!--</template>-->\n",
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_golden_pages(tmp_path, case):
    page, expected = CASES[case]
    path = tmp_path / "page.vue"
    path.write_bytes(page.encode("utf-8"))
    assert ScaffoldWriter.comment_vue_file(path) is None
    assert path.read_bytes().decode("utf-8") == expected


def test_callable_on_an_instance_with_a_text_path(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRELIN_ROOT", str(tmp_path))
    path = tmp_path / "page.vue"
    path.write_text("x\n", encoding="utf-8")
    ScaffoldWriter().comment_vue_file(file_path=str(path))
    assert path.read_text(encoding="utf-8") == "<!--x-->\n"


def test_unreadable_pages_are_left_as_they_were(tmp_path):
    with pytest.raises(FileNotFoundError):
        ScaffoldWriter.comment_vue_file(tmp_path / "missing.vue")
    path = tmp_path / "latin.vue"
    path.write_bytes(b"<template>\xe9\n")
    with pytest.raises(UnicodeDecodeError):
        ScaffoldWriter.comment_vue_file(path)
    assert path.read_bytes() == b"<template>\xe9\n"
