#!/usr/bin/env python3
"""Checks the Grafana dashboard's structure and prints every query, one per line.

Usage: check_dashboard.py DASHBOARD.json
Fails (status 1, reasons on standard error) when the file is not JSON, a panel lacks a
title, a position or a query, or a query uses a data source other than the dashboard's.
"""
import json
import sys


def problems_and_queries(dashboard):
    problems, queries = [], []
    panels = dashboard.get("panels")
    if not isinstance(panels, list) or not panels:
        return ["the dashboard has no panels"], []
    variables = {v.get("name") for v in dashboard.get("templating", {}).get("list", [])}
    if "datasource" not in variables:
        problems.append("no data source variable: the dashboard cannot be imported as it is")
    ids = [p.get("id") for p in panels]
    if len(set(ids)) != len(ids):
        problems.append("panel ids are not unique")
    for panel in panels:
        name = panel.get("title") or f"panel {panel.get('id')}"
        if not panel.get("title"):
            problems.append(f"{name}: no title")
        if not {"x", "y", "w", "h"} <= set(panel.get("gridPos", {})):
            problems.append(f"{name}: no complete gridPos")
        targets = panel.get("targets") or []
        if not targets:
            problems.append(f"{name}: no query")
        for target in targets:
            expr = (target.get("expr") or "").strip()
            if not expr:
                problems.append(f"{name}: query {target.get('refId')} is empty")
                continue
            if target.get("datasource", panel.get("datasource", {})).get("uid") != "${datasource}":
                problems.append(f"{name}: query {target.get('refId')} does not use ${{datasource}}")
            queries.append(expr)
    return problems, queries


def main(path):
    try:
        with open(path, encoding="utf-8") as f:
            dashboard = json.load(f)
    except (OSError, ValueError) as e:
        print(f"{path}: {e}", file=sys.stderr)
        return 1
    problems, queries = problems_and_queries(dashboard)
    for p in problems:
        print(f"{path}: {p}", file=sys.stderr)
    for q in queries:
        print(" ".join(q.split()))
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
