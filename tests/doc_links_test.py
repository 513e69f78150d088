"""Every link between the documentation pages (README.md, doc/*.md, tests/README.md) leads
somewhere: the file exists and, for a link with #anchor, the page has a heading that makes it.
Pages move and headings change as sections are merged in; a reader following a dead link is
lost at once, and nothing else in the suite would notice.

    python3 tests/doc_links_test.py SOURCE_DIR
"""
import re
import sys
from pathlib import Path

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} +(.+?) *#* *$", re.M)


def without_blocks(text):
    """The page without its code blocks, fenced and indented."""
    text = re.sub(r"(?ms)^```.*?^```[^\n]*$", "", text)
    return re.sub(r"(?m)^ {4,}\S.*$", "", text)


def prose(text):
    """The page without any code: its blocks and its inline code spans."""
    return re.sub(r"`[^`\n]*`", "", without_blocks(text))


def anchors(text):
    """The anchors that GitHub makes of a page's headings: lower case, punctuation dropped,
    spaces as hyphens, a repeated one numbered."""
    made = set()
    for title in HEADING.findall(without_blocks(text)):
        slug = re.sub(r"[^\w\- ]", "", title.replace("`", "").lower()).replace(" ", "-")
        n, candidate = 0, slug
        while candidate in made:
            n += 1
            candidate = f"{slug}-{n}"
        made.add(candidate)
    return made


def dead_links(top):
    pages = [top / "README.md", top / "tests" / "README.md", *sorted((top / "doc").glob("*.md"))]
    dead = []
    for page in pages:
        for target in LINK.findall(prose(page.read_text())):
            if re.match(r"[a-z]+:", target):
                continue  # another site: not ours to check
            path, _, anchor = target.partition("#")
            where = (page.parent / path).resolve() if path else page
            if not where.exists():
                dead.append(f"{page.relative_to(top)}: {target}: no such file")
            elif anchor and (where.suffix != ".md" or anchor not in anchors(where.read_text())):
                dead.append(f"{page.relative_to(top)}: {target}: no such heading")
    return pages, dead


def main():
    top = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parents[1]).resolve()
    pages, dead = dead_links(top)
    for line in dead:
        print(f"doc_links_test: {line}", file=sys.stderr)
    if dead:
        return 1
    print(f"doc_links_test: every link in {len(pages)} pages leads somewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main())
