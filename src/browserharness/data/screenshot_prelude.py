# Orim AI: screenshots only on purpose. A workflow guard, not a sandbox.
def _orim_guard_screenshots():
    import sys
    g = globals()
    refusal = ("Routine screenshots are disabled. Read targeted DOM/AX state and batch known steps; use "
               "decide_helpers.run_loop for uncertain routine navigation. Only for a requested visual check or a "
               "failed DOM/AX inspection use capture_screenshot(..., purpose='visual_check' or 'dom_fallback', "
               "reason='<specific visual question or DOM/AX failure>'). Do not add a generic reason to continue a "
               "screenshot-read-click loop.")
    once = "One visual capture per script. Verify subsequent actions with targeted DOM/AX state."
    cdp_f, cap_f = g.get("cdp"), g.get("capture_screenshot")
    if cdp_f is None or cap_f is None:
        return
    mod = sys.modules.get(getattr(getattr(cdp_f, "_orim_orig", cdp_f), "__module__", None) or "")
    holder = mod if mod is not None else sys.modules[__name__] if __name__ in sys.modules else None
    state = {"captures": 0, "active": False}  # new for every script
    if holder is not None:
        holder._orim_shot_state = state

    def current():
        return getattr(holder, "_orim_shot_state", state) if holder is not None else state

    if not getattr(cdp_f, "_orim_wrapped", False):
        orig_cdp = cdp_f

        def cdp(method, *args, **kwargs):
            if method == "Page.captureScreenshot" and not current()["active"]:
                raise RuntimeError(refusal)
            return orig_cdp(method, *args, **kwargs)

        cdp._orim_wrapped, cdp._orim_orig = True, orig_cdp
        cdp_f = cdp
        if mod is not None and getattr(mod, "cdp", None) is orig_cdp:
            mod.cdp = cdp
    if not getattr(cap_f, "_orim_wrapped", False):
        orig_cap = cap_f

        def capture_screenshot(*args, purpose=None, reason=None, **kwargs):
            if purpose not in ("visual_check", "dom_fallback") or not isinstance(reason, str) or len(reason.strip()) < 12:
                raise RuntimeError(refusal)
            st = current()
            if st["captures"] >= 1:
                raise RuntimeError(once)
            st["captures"] += 1
            st["active"] = True
            try:
                return orig_cap(*args, **kwargs)
            finally:
                st["active"] = False

        capture_screenshot._orim_wrapped, capture_screenshot._orim_orig = True, orig_cap
        cap_f = capture_screenshot
        if mod is not None and getattr(mod, "capture_screenshot", None) is orig_cap:
            mod.capture_screenshot = capture_screenshot
    g["cdp"], g["capture_screenshot"] = cdp_f, cap_f


_orim_guard_screenshots()
del _orim_guard_screenshots
