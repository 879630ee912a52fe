#!/usr/bin/python3
"""guidehtml.py GUIDE.md OUT.html: the operator's guide as one HTML page, the
form the packages ship (a Markdown file opens in nothing on an operator's PC)."""
import html
import sys

import markdown

source, target = sys.argv[1:3]
text = open(source, encoding="utf-8").read()
title = next((line[2:].strip() for line in text.splitlines() if line.startswith("# ")), "")
body = markdown.markdown(text, extensions=["tables", "fenced_code"])
page = f"""<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>{html.escape(title)}</title>
<style>
body {{ max-width: 56em; margin: 2em auto; padding: 0 1em; line-height: 1.6;
       font-family: "Microsoft YaHei", "SimSun", sans-serif; }}
table {{ border-collapse: collapse; }}
th, td {{ border: 1px solid #999; padding: 0.3em 0.6em; vertical-align: top; }}
pre {{ background: #f4f4f4; padding: 0.6em; }}
img {{ max-width: 100%; }}
</style>
</head>
<body>
{body}
</body>
</html>
"""
with open(target, "w", encoding="utf-8") as out:
    out.write(page)
