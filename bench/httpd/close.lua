-- Every request on a new connection: measures the new-connection rate.
wrk.headers["Connection"] = "close"
