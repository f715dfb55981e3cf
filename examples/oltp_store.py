"""The OLTP store: a keyed table on disk, transactional writes, indexed reads.

Run after the build: python examples/oltp_store.py
"""
import tempfile

import pandas as pd

import _ziraduzuz as m

m.pn_init([])
path = tempfile.mkdtemp() + "/store"
opts = {"readOnly": False, "enableWAL": True, "syncOnTxnCommit": False, "enableCheckpoint": True,
        "checkpointThreshold": 100, "checkpointInterval": 60}
c = m.OLTPConnectionImpl.connect(path, opts)
accounts = c.create_table("accounts", types={"id": "LONG", "owner": "STRING", "balance": "DOUBLE"},
                          primary="id", secondary=[(False, "owner")])
m._tableInsert(accounts, pd.DataFrame({"id": [1, 2, 3], "owner": ["ann", "bob", "cy"],
                                       "balance": [100.0, 50.0, 75.0]}))

# A transfer: both updates or neither.
c.begin_transaction()
c.sql("update accounts set balance = balance - 30 where id = 1")
c.sql("update accounts set balance = balance + 30 where id = 2")
c.commit()

# A duplicate key refuses the whole insert.
try:
    m._tableInsert(accounts, pd.DataFrame({"id": [4, 1], "owner": ["dee", "ann"], "balance": [1.0, 2.0]}))
except Exception as e:
    print("refused:", e)

print(c.sql("select * from accounts where owner = 'bob'").to_pandas())   # read through the owner index
print(accounts.to_pandas())
m.pn_uninit()
