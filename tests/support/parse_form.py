"""Reads a multipart/form-data body with Python's email package, an independent parser.

Usage: parse_form.py BODY_FILE CONTENT_TYPE OUT_DIR
Prints a JSON list of the parts in order: {"name", "filename", "content_type", "value"}
("value" is the text of a text part, or the byte count of a file part). File parts are
written to OUT_DIR under their file names.
"""
import email
import email.policy
import json
import os
import sys


def main():
    body_file, content_type, out_dir = sys.argv[1:4]
    with open(body_file, "rb") as f:
        body = f.read()
    head = ("Content-Type: %s\r\nMIME-Version: 1.0\r\n\r\n" % content_type).encode()
    message = email.message_from_bytes(head + body, policy=email.policy.HTTP)
    if not message.is_multipart() or message.defects:
        print(json.dumps({"error": [str(d) for d in message.defects] or "not multipart"}))
        return 1
    parts = []
    for part in message.iter_parts():
        if part.defects:
            print(json.dumps({"error": [str(d) for d in part.defects]}))
            return 1
        disposition = part.get("Content-Disposition", "")
        name = part.get_param("name", header="content-disposition")
        filename = part.get_filename()
        payload = part.get_payload(decode=True) or b""
        entry = {"name": name, "filename": filename,
                 "content_type": part.get("Content-Type"), "disposition": str(disposition)}
        if filename:
            with open(os.path.join(out_dir, filename), "wb") as f:
                f.write(payload)
            entry["value"] = len(payload)
        else:
            entry["value"] = payload.decode("utf-8")
        parts.append(entry)
    print(json.dumps(parts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
