import os
import pathlib
import signal

import pytest

import tavro_sdk  # publishes the stand-in SDK's capsule
import tavro_sdk.standin

# A run started in the background of a script inherits SIGINT ignored, and
# Python then installs no KeyboardInterrupt handler. The Ctrl-C tests (and
# the programs they start, which inherit the handler as the default) test
# what a terminal's Ctrl-C does, so they get the interactive disposition.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = pathlib.Path(os.environ.get("TAVRO_CORPUS_DIR", ROOT.parent / "shared" / "corpus"))
# The capture every checkout has: a frame of every link type and label.
SAMPLE = ROOT / "tools" / "sample_capture" / "every_label.pcapng"


def corpus_captures() -> list[pathlib.Path]:
    """The corpus's .pcap and .pcapng files, in name order; none when it is missing."""
    return sorted(p for p in CORPUS.glob("*") if p.suffix in (".pcap", ".pcapng"))


def require_corpus() -> pathlib.Path:
    """The corpus folder. A checkout without it skips the test, saying which folder it
    looked for; under CI (CI=true) a missing corpus fails, so CI never silently loses
    the tests that read it."""
    if CORPUS.is_dir():
        return CORPUS
    reason = f"the corpus of real captures is missing: no folder {CORPUS} (TAVRO_CORPUS_DIR names another)"
    if os.environ.get("CI") == "true":
        pytest.fail(reason + "; under CI=true that is a failure", pytrace=False)
    pytest.skip(reason)


@pytest.fixture
def corpus() -> pathlib.Path:
    return require_corpus()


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
