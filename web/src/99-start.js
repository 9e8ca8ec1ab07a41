// The runner: joined last, after every feature has declared itself and registered its start-up.
runStartupSteps();
