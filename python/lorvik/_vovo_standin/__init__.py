"""Stand-in for the parts of the task-graph library ``vovo`` that lorvik calls
on when that library is not installed: ``sizeof.sizeof`` and
``_task_spec.TaskRef``.

Imported only by its explicit path (``lorvik._vovo_standin``), never as
``vovo``, so an installed library is neither shadowed nor replaced; lorvik
prefers the installed one whenever it imports.
"""
