"""voviride: native core of a Python modelling interface for mathematical optimisation."""
