"""The report inbox: receives kvBugReporter's uploads, keeps them and shows them
to the support team."""
