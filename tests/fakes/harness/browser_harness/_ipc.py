"""Release stand-in of the harness's daemon IPC module.

The installer replaces this file with its own reviewed module; the tests
accept this file's SHA-256 as the release's. Nothing imports it unpatched.
"""
raise ImportError("the release IPC stand-in is never used unpatched")
