"""Writes the plain-Python twin of every cloud action that is one row of the shared action
pattern, from the rows in the C++ sources, so that a new row gets its twin by itself."""

import re
from pathlib import Path

ACTIONS = Path(__file__).resolve().parents[2] / "src" / "velmor" / "cloud" / "services" / "actions"

_ROW = re.compile(r"static const Row row\{(?P<body>.*?)\n\};.*?VELMOR_CLOUD_ACTION\((?P<module>\w+), row\)", re.S)
_FIELD = {name: re.compile(rf"\.{name}\s*=\s*(.*?)(?=,\s*\n\s*\.|\s*,?\s*$)", re.S)
          for name in ("class_name", "transaction", "params", "request", "result")}
_PARAM = re.compile(r'(text|optional_text|flag)\("(\w+)"(?:,\s*Default::(\w+))?\)')


def rows():
    for source in sorted(ACTIONS.glob("*.cpp")):
        match = _ROW.search(source.read_text())
        if match:
            yield match["module"], _parse(match["body"])


def _parse(body):
    field = {name: pattern.search(body)[1] for name, pattern in _FIELD.items()}
    result = re.match(r'(\w+)\((?:"(\w+)")?\)', field["result"])
    return {
        "class_name": field["class_name"].strip('"'),
        "transaction": field["transaction"].strip('"'),
        "params": [(kind, name, default) for kind, name, default in _PARAM.findall(field["params"])],
        "request": re.findall(r'"(\w+)"', field["request"]),
        "form": result[1],
        "record": result[2],
    }


def source(row):
    params, checks, kwonly = ["self"], [], False
    for kind, name, default in row["params"]:
        if kind == "text":
            params.append(f'{name}: "str"')
            checks.append(
                f"        if type({name}) is not str:\n"
                f"            raise TypeError(f\"Argument '{name}' has incorrect type (expected str, got {{type({name}).__name__}})\")\n")
        elif kind == "optional_text":
            params.append(f'{name}: "str | None" = None')
        else:
            if not kwonly:
                params.append("*")
                kwonly = True
            params.append(f'{name}: "bool" = {default}')
    form, record = row["form"], row["record"]
    declared = {"details_mapping": "dict[str, Any]", "returns_true": "bool"}.get(form, record)
    imports = ["import base64", ""]
    if record:
        imports.append(f"from velmor.cloud.models.base import {record}")
    elif form == "details_mapping":
        imports.append("from typing import Any")
    imports.append("from velmor.cloud.services.actions.base import CloudActionBase")
    request = "".join(f'                "{key}": {key},\n' for key in row["request"])
    send = (f'self.execute_transaction(\n            "{row["transaction"]}",\n            {{\n'
            f'                "data": base64.b64encode(data).decode("utf-8"),\n{request}            }},\n        )')
    ending = {
        "reply_record": f"        response = {send}\n        return {record}(**response)\n",
        "details_record": f"        response = {send}\n        return {record}(**response[\"details\"])\n",
        "details_mapping": f"        response = {send}\n        details = response[\"details\"]\n"
                           "        if details is not None and type(details) is not dict:\n"
                           "            raise TypeError(f\"Expected dict, got {type(details).__name__}\")\n"
                           "        return details\n",
        "returns_true": f"        {send}\n        return True\n",
    }[form]
    signature = ",\n        ".join(params)
    return (f'"""Plain-Python twin of the {row["class_name"]} action."""\n\n' + "\n".join(imports) + "\n\n\n"
            f"class {row['class_name']}(CloudActionBase):\n"
            f"    def action(\n        {signature},\n    ) -> \"{declared}\":\n"
            + "".join(checks) + "        data = self._credentials_data()\n" + ending)


def write(folder):
    """Writes one twin module per row into folder; returns their module names."""
    names = []
    for module, row in rows():
        (Path(folder) / f"{module}.py").write_text(source(row))
        names.append(module)
    return names
