"""Builds scripts for the simulator's scripted mode: exact server frames at server version 193."""

# 14:50:00 UTC; fixed so that tape times are exact.
T0 = 1736866200

BID, ASK = 1, 0
INSERT, UPDATE, DELETE = 0, 1, 2


def contract(long_name="AMERICAN BATTERY TECHNOLOGY", industry="Industrial",
             category="Electrical Equipment", symbol="ABAT"):
    """One contractData entry (message 10) with the three texts the viewer shows, then the end."""
    fields = ["10", "$req", symbol, "STK", "", "", "0", "", "SMART", "USD", symbol, "NMS", "NMS",
              "500000001", "0.0001", "", "LMT,MKT", "SMART,NASDAQ", "1", "0", long_name, "NASDAQ",
              "", industry, category, "Batteries", "US/Eastern", "", "", "", "", "1", "ISIN",
              "US0000000001", "1", "", "", "26,26", "", "COMMON", "1", "1", "100", "0"]
    return ["frame " + "|".join(fields), "frame 52|1|$req"]


def depth(position, market_maker, side, price, size, operation=INSERT):
    """One updateMktDepthL2 (message 13) row change of the latest depth request."""
    return f"frame 13|1|$depth|{position}|{market_maker}|{operation}|{side}|{price}|{size}|1"


def trade(price, size, exchange="ARCA", time=T0):
    """One tickByTick AllLast trade (message 99) of the latest trade request."""
    return f"frame 99|$ticks|2|{time}|{price}|{size}|0|{exchange}|"


def script(blocks):
    """blocks: {trigger: [directive lines]}; a trigger "x" without a colon that is not a request
    name becomes "control:x"."""
    requests = {"contract_details", "mkt_depth", "tick_by_tick", "cancel_mkt_depth",
                "cancel_tick_by_tick"}
    out = []
    for trigger, lines in blocks.items():
        name = trigger if trigger in requests else "control:" + trigger
        out.append("on " + name)
        out.extend(lines)
    return "\n".join(out) + "\n"


# A small two-sided book: three exchanges on the best bid (one without a code), one on the
# second bid, one on the best ask. Bid volume 650 (300+200+100+50), ask volume 400.
LADDER = [
    depth(0, "ARCA", BID, 10.5, 300),
    depth(1, "", BID, 10.5, 200),
    depth(2, "NSDQ", BID, 10.5, 100),
    depth(3, "ARCA", BID, 10.49, 50),
    depth(0, "EDGX", ASK, 10.51, 400),
]
