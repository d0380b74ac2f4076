"""Reads a .docx file with python-docx, an independent reader, and prints its paragraphs.

Usage: /usr/bin/python3 read_docx.py FILE
Prints a JSON list, one object per paragraph: {"text", "indent_pt", "before_pt", "after_pt",
"runs": [{"text", "bold", "size_pt"}]} (values null when the document does not set them).
"""
import json
import sys

import docx


def points(length):
    return None if length is None else length.pt


def main():
    document = docx.Document(sys.argv[1])
    out = []
    for paragraph in document.paragraphs:
        fmt = paragraph.paragraph_format
        out.append({
            "text": paragraph.text,
            "indent_pt": points(fmt.left_indent),
            "before_pt": points(fmt.space_before),
            "after_pt": points(fmt.space_after),
            "runs": [{"text": r.text, "bold": r.bold, "size_pt": points(r.font.size)}
                     for r in paragraph.runs],
        })
    print(json.dumps(out, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
