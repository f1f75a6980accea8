"""Shared by the bridge tests: every test must leave no C++ coroutine frame behind."""

import gc

import pytest

import _bridge_probe


@pytest.fixture(autouse=True)
def no_frame_left_behind():
    before = _bridge_probe.live_frames()
    yield
    if _bridge_probe.live_frames() > before:
        gc.collect()  # only when needed: a full collection is slow with FastAPI loaded
    assert _bridge_probe.live_frames() <= before, "a C++ coroutine frame outlived the test"
