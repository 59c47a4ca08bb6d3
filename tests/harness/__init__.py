"""velkin's test helpers: the network sandbox under Wine, the Art-Net peers,
the load generator's driver and the tables of network cases. Imported as the
package `harness`, with tests/ on the Python path (pytest.ini, and
PYTHONPATH for CTest and the scripts)."""
