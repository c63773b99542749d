"""Stand-in for the browser-harness package (python3 standard library only)."""
