import os
import pathlib

import pytest

import tavro_sdk  # publishes the stand-in SDK's capsule
import tavro_sdk.standin

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = pathlib.Path(os.environ.get("TAVRO_CORPUS_DIR", ROOT.parent / "shared" / "corpus"))


@pytest.fixture(autouse=True)
def standin():
    """The stand-in SDK, emptied before and after each test."""
    tavro_sdk.standin.reset()
    yield tavro_sdk.standin
    tavro_sdk.standin.reset()


@pytest.fixture
def dissect_dump() -> pathlib.Path:
    path = pathlib.Path(os.environ.get("TAVRO_DISSECT_DUMP", ROOT / "build" / "release" / "tools" / "dissect_dump"))
    if not path.is_file():
        pytest.skip(f"dissect_dump not built at {path}")
    return path
