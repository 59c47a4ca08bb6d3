"""velkin's test helpers: the network sandbox under Wine, the Art-Net
packets (artdmx), the peers, packet captures read by tshark, the load
generator's driver and the network cases. Imported as the
package `harness`, with tests/ on the Python path (pytest.ini, and
PYTHONPATH for CTest and the scripts)."""
