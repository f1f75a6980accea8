"""The process-wide casbin enforcer (extension module ``policy_keeper``)."""
