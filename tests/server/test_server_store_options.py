"""The store named on the command line: SQLite by --db (the default) or
PostgreSQL by --store, and each way of getting it wrong said in one line."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
from server_helpers import free_port

UNREACHABLE = f"postgresql://tesko:sekret@127.0.0.1:{free_port()}/tesko"


def start(*args: str, env: dict[str, str] | None = None, cwd=None) -> tuple[int, list[str]]:
    result = subprocess.run(
        [sys.executable, "-m", "tesko_server", "--port", "0", *args],
        env={**os.environ, **(env or {})},
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=30,
    )
    return result.returncode, (result.stdout + result.stderr).splitlines()


@pytest.mark.parametrize(
    ("args", "env", "code", "said"),
    [
        (
            ["--store", UNREACHABLE],
            {},
            1,
            "tesko-server: cannot open the store postgresql://tesko:...@127.0.0.1:",
        ),
        (
            ["--db", "x.db"],
            {"TESKO_STORE": UNREACHABLE},
            2,
            "tesko-server: --db and --store both name a store: give one",
        ),
        (
            [],
            {"TESKO_STORE": "mysql://me@db/tesko"},
            2,
            "tesko-server: TESKO_STORE='mysql://me@db/tesko': not a PostgreSQL URL",
        ),
        (["--no-sync-commit"], {}, 2, "tesko-server: --no-sync-commit is for the PostgreSQL"),
        (["--store", UNREACHABLE, "--durable"], {}, 2, "tesko-server: --durable is for the SQLite"),
    ],
    ids=["unreachable", "both stores", "not postgresql", "sqlite no sync", "durable postgresql"],
)
def test_store_options_wrong_are_said_in_one_line(tmp_path, args, env, code, said):
    returned, lines = start(*args, env=env, cwd=tmp_path)  # a default SQLite file lands there
    assert returned == code
    assert len(lines) == 1 and lines[0].startswith(said), lines
    assert "sekret" not in lines[0]
    assert not os.listdir(tmp_path)  # no store made on the way


def test_a_database_that_is_not_there_is_said_in_one_line(postgres):
    code, lines = start("--store", postgres.dsn("absent"))
    assert code == 1
    assert len(lines) == 1 and 'database "absent" does not exist' in lines[0], lines
